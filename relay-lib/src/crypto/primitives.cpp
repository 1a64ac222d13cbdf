#include "relay_lib/crypto/primitives.hpp"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include "openssl_handles.hpp"

namespace relay_lib::crypto {

namespace detail {

void openssl_fatal(std::string_view what) {
  std::fprintf(stderr, "relay_lib::crypto: OpenSSL failed in %.*s\n", static_cast<int>(what.size()),
               what.data());
  std::abort();
}

}  // namespace detail

namespace primitives {

using detail::CipherCtxPtr;
using detail::openssl_fatal;
using detail::PkeyCtxPtr;
using detail::PkeyPtr;

namespace {

const EVP_CIPHER* aes_256_gcm() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (cipher == nullptr) openssl_fatal("EVP_CIPHER_fetch AES-256-GCM");
  return cipher;
}

EVP_KDF* hkdf() {
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) openssl_fatal("EVP_KDF_fetch HKDF");
  return kdf;
}

// OpenSSL counts lengths in int; longer runs go through in pieces.
constexpr std::size_t UPDATE_PIECE = std::size_t{1} << 30;

}  // namespace

platform::SecretArray<64> sha512(platform::ByteView bytes) {
  platform::SecretArray<64> out;
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.expose_mut().data(), &length, EVP_sha512(), nullptr) != 1 ||
      length != 64) {
    openssl_fatal("EVP_Digest SHA-512");
  }
  return out;
}

void hkdf_sha256(platform::ByteView salt, platform::ByteView input_key_material, platform::ByteView info,
                 platform::MutableByteView out) {
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(hkdf()), &EVP_KDF_CTX_free);
  if (!ctx) openssl_fatal("EVP_KDF_CTX_new");
  // OpenSSL takes non-const pointers in its parameter records but only reads them.
  char digest[] = "SHA256";
  OSSL_PARAM params[5];
  std::size_t count = 0;
  params[count++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[count++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(input_key_material.data()), input_key_material.size());
  if (!salt.empty()) {
    params[count++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size());
  }
  params[count++] =
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size());
  params[count] = OSSL_PARAM_construct_end();
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) openssl_fatal("EVP_KDF_derive HKDF");
}

X25519PublicKey x25519_public_key(const X25519SecretKey& secret) {
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.expose().data(), X25519_KEY_LEN));
  if (!key) openssl_fatal("EVP_PKEY_new_raw_private_key X25519");
  X25519PublicKey out;
  std::size_t length = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &length) != 1 || length != out.size()) {
    openssl_fatal("EVP_PKEY_get_raw_public_key X25519");
  }
  return out;
}

SharedSecret x25519(const X25519SecretKey& secret, std::span<const std::uint8_t, X25519_KEY_LEN> peer_public) {
  PkeyPtr own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.expose().data(), X25519_KEY_LEN));
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), X25519_KEY_LEN));
  if (!own || !peer) openssl_fatal("EVP_PKEY_new_raw_*_key X25519");
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) openssl_fatal("EVP_PKEY_derive_init X25519");
  SharedSecret out;
  if (EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) != 1) openssl_fatal("EVP_PKEY_derive_set_peer");
  std::size_t length = X25519_KEY_LEN;
  // OpenSSL refuses to return the all-zero result of a low-order peer key (RFC 7748
  // section 6.1); that refusal is its only failure here, so it stands for zeros.
  if (EVP_PKEY_derive(ctx.get(), out.expose_mut().data(), &length) != 1 || length != X25519_KEY_LEN) {
    out.wipe();
  }
  return out;
}

bool is_all_zero(std::span<const std::uint8_t> bytes) {
  std::uint8_t any = 0;
  for (std::uint8_t byte : bytes) any |= byte;
  return any == 0;
}

std::string_view to_string(GcmError error) {
  switch (error) {
    case GcmError::CipherFailure: return "cipher failure";
    case GcmError::AuthenticationFailed: return "authentication tag mismatch";
    case GcmError::TooLarge: return "message too large for AES-GCM";
    case GcmError::AllocationFailed: return "allocation failed";
  }
  return "cipher failure";
}

struct AesGcmKey::Pool {
  AesKey key;
  std::mutex mutex;
  std::vector<EVP_CIPHER_CTX*> idle;

  static constexpr std::size_t MAX_IDLE = 16;

  explicit Pool(const AesKey& k) : key(k) {}
  ~Pool() {
    for (EVP_CIPHER_CTX* ctx : idle) EVP_CIPHER_CTX_free(ctx);
  }

  CipherCtxPtr take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        CipherCtxPtr ctx(idle.back());
        idle.pop_back();
        return ctx;
      }
    }
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) openssl_fatal("EVP_CIPHER_CTX_new");
    // Encryption direction; each use re-initialises only the nonce and the direction.
    if (EVP_CipherInit_ex2(ctx.get(), aes_256_gcm(), key.expose().data(), nullptr, 1, nullptr) != 1) {
      openssl_fatal("EVP_CipherInit_ex2 AES-256-GCM");
    }
    return ctx;
  }

  void give_back(CipherCtxPtr ctx) {
    std::lock_guard lock(mutex);
    if (idle.size() < MAX_IDLE) {
      idle.reserve(MAX_IDLE);
      idle.push_back(ctx.release());
    }
  }
};

AesGcmKey::AesGcmKey(const AesKey& key) : pool_(std::make_unique<Pool>(key)) {}
AesGcmKey::~AesGcmKey() = default;
AesGcmKey::AesGcmKey(AesGcmKey&&) noexcept = default;
AesGcmKey& AesGcmKey::operator=(AesGcmKey&&) noexcept = default;

namespace {

bool update(EVP_CIPHER_CTX* ctx, std::uint8_t* out, const std::uint8_t* in, std::size_t size) {
  while (size > 0) {
    const std::size_t piece = std::min(size, UPDATE_PIECE);
    int written = 0;
    if (EVP_CipherUpdate(ctx, out, &written, in, static_cast<int>(piece)) != 1 ||
        static_cast<std::size_t>(written) != piece) {
      return false;
    }
    out += piece;
    in += piece;
    size -= piece;
  }
  return true;
}

}  // namespace

std::expected<void, GcmError> AesGcmKey::seal(const GcmNonce& nonce, platform::ByteView plaintext,
                                              platform::MutableByteView out, GcmTag& tag) const {
  if (plaintext.size() != out.size()) return std::unexpected(GcmError::CipherFailure);
  if (plaintext.size() > GCM_MAX_PLAINTEXT) return std::unexpected(GcmError::TooLarge);
  CipherCtxPtr ctx = pool_->take();
  std::uint8_t final_block[16];  // GCM writes nothing at the end; OpenSSL wants a buffer
  int final_length = 0;
  const bool ok = EVP_CipherInit_ex2(ctx.get(), nullptr, nullptr, nonce.data(), 1, nullptr) == 1 &&
                  update(ctx.get(), out.data(), plaintext.data(), plaintext.size()) &&
                  EVP_CipherFinal_ex(ctx.get(), final_block, &final_length) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, GCM_TAG_LEN, tag.data()) == 1;
  if (!ok) return std::unexpected(GcmError::CipherFailure);  // a failed context is not reused
  pool_->give_back(std::move(ctx));
  return {};
}

std::expected<void, GcmError> AesGcmKey::open(const GcmNonce& nonce, platform::ByteView ciphertext, const GcmTag& tag,
                                              platform::MutableByteView out) const {
  if (ciphertext.size() != out.size()) return std::unexpected(GcmError::CipherFailure);
  if (ciphertext.size() > GCM_MAX_PLAINTEXT) return std::unexpected(GcmError::TooLarge);
  CipherCtxPtr ctx = pool_->take();
  if (EVP_CipherInit_ex2(ctx.get(), nullptr, nullptr, nonce.data(), 0, nullptr) != 1 ||
      !update(ctx.get(), out.data(), ciphertext.data(), ciphertext.size()) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, GCM_TAG_LEN, const_cast<std::uint8_t*>(tag.data())) != 1) {
    platform::secure_wipe(out.data(), out.size());
    return std::unexpected(GcmError::CipherFailure);
  }
  std::uint8_t final_block[16];
  int final_length = 0;
  if (EVP_CipherFinal_ex(ctx.get(), final_block, &final_length) != 1) {
    platform::secure_wipe(out.data(), out.size());
    pool_->give_back(std::move(ctx));
    return std::unexpected(GcmError::AuthenticationFailed);
  }
  pool_->give_back(std::move(ctx));
  return {};
}

}  // namespace primitives
}  // namespace relay_lib::crypto
