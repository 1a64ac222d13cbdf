#pragma once
// HMAC-SHA256 behind the HmacKey interface: the endpoint's stateless-reset key.

#include "platform/secret.hpp"
#include "veltra_proto/crypto/keys.hpp"

namespace veltra_proto::crypto {

class HmacSha256Key final : public HmacKey {
 public:
  static constexpr std::size_t SIGNATURE_LEN = 32;

  explicit HmacSha256Key(ByteView key) : key_(key) {}

  void sign(ByteView data, MutableByteView signature) const override;
  std::size_t signature_len() const override { return SIGNATURE_LEN; }
  std::expected<void, CryptoError> verify(ByteView data, ByteView signature) const override;

 private:
  platform::SecretBytes key_;
};

}  // namespace veltra_proto::crypto
