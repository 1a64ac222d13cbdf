#include "veltra_proto/token/token_key.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdlib>

#include "platform/random.hpp"
#include "veltra_proto/crypto/cipher_suite.hpp"

namespace veltra_proto {

namespace {

constexpr std::size_t MASTER_KEY_LEN = 64;
constexpr std::array<std::uint8_t, 12> ZERO_IV{};

struct CipherContext {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

// OpenSSL failing on a fixed, supported algorithm is not recoverable.
void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

void Aes256GcmTokenKey::seal(std::vector<std::uint8_t>& data) const {
  CipherContext c;
  require(c.ctx != nullptr);
  const std::size_t plaintext_len = data.size();
  data.resize(plaintext_len + TAG_LEN);
  int len = 0;
  require(EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key_.expose().data(), ZERO_IV.data()) == 1);
  if (plaintext_len > 0) {
    require(EVP_EncryptUpdate(c.ctx, data.data(), &len, data.data(), static_cast<int>(plaintext_len)) == 1);
  }
  require(EVP_EncryptFinal_ex(c.ctx, data.data() + plaintext_len, &len) == 1);
  require(EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, TAG_LEN, data.data() + plaintext_len) == 1);
}

std::expected<std::size_t, crypto::CryptoError> Aes256GcmTokenKey::open(platform::MutableByteView data) const {
  if (data.size() < TAG_LEN) return std::unexpected(crypto::CryptoError{});
  const std::size_t ciphertext_len = data.size() - TAG_LEN;
  CipherContext c;
  require(c.ctx != nullptr);
  int len = 0;
  require(EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key_.expose().data(), ZERO_IV.data()) == 1);
  if (ciphertext_len > 0) {
    require(EVP_DecryptUpdate(c.ctx, data.data(), &len, data.data(), static_cast<int>(ciphertext_len)) == 1);
  }
  require(EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, TAG_LEN, data.data() + ciphertext_len) == 1);
  if (EVP_DecryptFinal_ex(c.ctx, data.data() + ciphertext_len, &len) != 1) {
    // Leave no unauthenticated plaintext behind.
    platform::secure_wipe(data.data(), ciphertext_len);
    return std::unexpected(crypto::CryptoError{});
  }
  return ciphertext_len;
}

std::shared_ptr<const HkdfTokenKey> HkdfTokenKey::random() {
  platform::SecretArray<MASTER_KEY_LEN> master;
  platform::random_fill(master.expose_mut());
  return std::make_shared<const HkdfTokenKey>(master.expose());
}

std::unique_ptr<AeadKey> HkdfTokenKey::aead_from_hkdf(platform::ByteView nonce) const {
  using crypto::HashAlgorithm;
  const auto prk = crypto::hkdf_extract(HashAlgorithm::Sha256, {}, master_.expose());
  const auto okm = crypto::hkdf_expand(HashAlgorithm::Sha256, prk.expose(), nonce, Aes256GcmTokenKey::KEY_LEN);
  return std::make_unique<Aes256GcmTokenKey>(
      platform::SecretArray<Aes256GcmTokenKey::KEY_LEN>(okm.expose().first<Aes256GcmTokenKey::KEY_LEN>()));
}

}  // namespace veltra_proto
