#include "veltra_proto/token/token_key.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <array>
#include <cstdlib>

#include "platform/random.hpp"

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
  platform::SecretArray<Aes256GcmTokenKey::KEY_LEN> key;
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  require(kdf != nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  require(ctx != nullptr);
  static const std::uint8_t EMPTY = 0;
  const platform::ByteView master = master_.expose();
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                        const_cast<std::uint8_t*>(master.empty() ? &EMPTY : master.data()),
                                        master.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                        const_cast<std::uint8_t*>(nonce.empty() ? &EMPTY : nonce.data()), nonce.size()),
      OSSL_PARAM_construct_end(),
  };
  const int ok = EVP_KDF_derive(ctx, key.expose_mut().data(), key.SIZE, params);
  EVP_KDF_CTX_free(ctx);
  require(ok == 1);
  return std::make_unique<Aes256GcmTokenKey>(key);
}

}  // namespace veltra_proto
