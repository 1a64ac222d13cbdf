#include "veltra_proto/crypto/hmac.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cassert>
#include <cstdlib>

#include "platform/constant_time.hpp"

namespace veltra_proto::crypto {

void HmacSha256Key::sign(ByteView data, MutableByteView signature) const {
  assert(signature.size() == SIGNATURE_LEN);
  unsigned int len = 0;
  ByteView key = key_.expose();
  // HMAC needs a non-null data pointer even for empty input.
  static const std::uint8_t EMPTY = 0;
  if (HMAC(EVP_sha256(), key.empty() ? &EMPTY : key.data(), static_cast<int>(key.size()),
           data.empty() ? &EMPTY : data.data(), data.size(), signature.data(), &len) == nullptr ||
      len != SIGNATURE_LEN) {
    std::abort();  // OpenSSL failing on SHA-256 is not recoverable
  }
}

std::expected<void, CryptoError> HmacSha256Key::verify(ByteView data, ByteView signature) const {
  std::array<std::uint8_t, SIGNATURE_LEN> expected;
  sign(data, expected);
  bool equal = platform::constant_time_equal(expected, signature);
  platform::secure_wipe(expected.data(), expected.size());
  if (!equal) return std::unexpected(CryptoError{});
  return {};
}

}  // namespace veltra_proto::crypto
