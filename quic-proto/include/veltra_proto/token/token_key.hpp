#pragma once
// The server's token key: HKDF-SHA256 over a secret master key derives a fresh AES-256-GCM
// key for each token from the token's 16-byte nonce (salt empty, info = the nonce). As each
// key seals one token only, the AEAD nonce is fixed at zero.

#include <memory>

#include "platform/secret.hpp"
#include "veltra_proto/token/token.hpp"

namespace veltra_proto {

class Aes256GcmTokenKey final : public AeadKey {
 public:
  static constexpr std::size_t KEY_LEN = 32;
  static constexpr std::size_t TAG_LEN = 16;

  explicit Aes256GcmTokenKey(const platform::SecretArray<KEY_LEN>& key) : key_(key) {}

  void seal(std::vector<std::uint8_t>& data) const override;
  std::expected<std::size_t, crypto::CryptoError> open(platform::MutableByteView data) const override;
  std::size_t tag_len() const override { return TAG_LEN; }

 private:
  platform::SecretArray<KEY_LEN> key_;
};

class HkdfTokenKey final : public HandshakeTokenKey {
 public:
  // A master key of random bytes, never stored or logged.
  static std::shared_ptr<const HkdfTokenKey> random();
  explicit HkdfTokenKey(platform::ByteView master_key) : master_(master_key) {}

  std::unique_ptr<AeadKey> aead_from_hkdf(platform::ByteView nonce) const override;

 private:
  platform::SecretBytes master_;
};

}  // namespace veltra_proto
