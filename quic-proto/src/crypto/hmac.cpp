#include "crypto/hmac.hpp"

#include <array>

#include "platform/constant_time.hpp"
#include "veltra_proto/crypto/cipher_suite.hpp"

namespace veltra_proto::crypto {

void HmacSha256Key::sign(ByteView data, MutableByteView signature) const {
  hmac(HashAlgorithm::Sha256, key_.expose(), data, signature);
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
