#include "relay_lib/crypto/keys.hpp"

#include <string_view>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "edwards25519.hpp"
#include "openssl_handles.hpp"
#include "platform/bounded_cache.hpp"
#include "platform/secret.hpp"

namespace relay_lib::crypto {

using detail::MdCtxPtr;
using detail::openssl_fatal;
using detail::PkeyPtr;

namespace {


}  // namespace

struct VerifyingKey::Impl {
  PublicKeyBytes bytes;
  detail::EdwardsPoint point;
  // OpenSSL's own copy of the encoding, made once so that verification starts at once.
  PkeyPtr pkey;
};

struct SigningKey::Impl {
  platform::SecretArray<SEED_LEN> seed;
  PkeyPtr pkey;  // OpenSSL keeps the expanded secret in its secure heap and clears it on free
  VerifyingKey verifying_key;
};

namespace {

struct PublicKeyHash {
  std::size_t operator()(const PublicKeyBytes& bytes) const noexcept {
    return std::hash<std::string_view>{}(platform::as_text(bytes));
  }
};

constexpr std::size_t PARSED_KEYS_KEPT = 4096;

}  // namespace

std::expected<VerifyingKey, CryptoError> VerifyingKey::from_bytes(
    std::span<const std::uint8_t, PUBLIC_KEY_LEN> bytes) {
  // Receive paths parse the same few identities (the peers' and the relays') in every
  // message; decompression costs tens of microseconds, a lookup here well under one. Only
  // valid keys are kept, and the least recently used give way.
  using ParsedKeys = platform::BoundedCache<PublicKeyBytes, std::shared_ptr<const Impl>, PublicKeyHash>;
  // Never destroyed: its keys hold OpenSSL objects, which must not be freed after
  // OpenSSL's own clean-up at exit.
  static ParsedKeys& parsed_keys =
      *new ParsedKeys(platform::BoundedCacheConfig{PARSED_KEYS_KEPT, std::nullopt, std::nullopt});

  PublicKeyBytes key;
  std::copy(bytes.begin(), bytes.end(), key.begin());
  if (auto known = parsed_keys.get(key)) return VerifyingKey(std::move(*known));

  std::optional<detail::EdwardsPoint> point = detail::decompress(bytes);
  if (!point) return std::unexpected(CryptoError::Kind::InvalidPublicKey);
  auto impl = std::make_shared<Impl>();
  impl->bytes = key;
  impl->point = *point;
  impl->pkey.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes.data(), bytes.size()));
  if (!impl->pkey) openssl_fatal("EVP_PKEY_new_raw_public_key Ed25519");
  parsed_keys.insert(key, impl);
  return VerifyingKey(std::move(impl));
}

std::expected<VerifyingKey, CryptoError> VerifyingKey::from_slice(platform::ByteView bytes) {
  if (bytes.size() != PUBLIC_KEY_LEN) return std::unexpected(CryptoError::Kind::InvalidPublicKey);
  return from_bytes(bytes.first<PUBLIC_KEY_LEN>());
}

const PublicKeyBytes& VerifyingKey::as_bytes() const { return impl_->bytes; }

const std::array<std::uint8_t, 32>& VerifyingKey::point_y() const { return impl_->point.y; }

std::expected<void, CryptoError> VerifyingKey::verify(platform::ByteView message,
                                                      platform::ByteView signature) const {
  if (signature.size() != SIGNATURE_LEN) return std::unexpected(CryptoError::Kind::VerificationFailed);
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) openssl_fatal("EVP_MD_CTX_new");
  // Pure Ed25519: no digest is named. OpenSSL checks S < L and compares the recomputed R
  // byte for byte, and checks nothing about the key: the ordinary RFC 8032 verification.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, impl_->pkey.get()) != 1) {
    openssl_fatal("EVP_DigestVerifyInit Ed25519");
  }
  const int verdict = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size());
  if (verdict != 1) {
    ERR_clear_error();
    return std::unexpected(CryptoError::Kind::VerificationFailed);
  }
  return {};
}

SigningKey SigningKey::from_bytes(std::span<const std::uint8_t, SEED_LEN> seed) {
  PkeyPtr pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!pkey) openssl_fatal("EVP_PKEY_new_raw_private_key Ed25519");
  PublicKeyBytes public_bytes;
  std::size_t length = public_bytes.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), public_bytes.data(), &length) != 1 || length != public_bytes.size()) {
    openssl_fatal("EVP_PKEY_get_raw_public_key Ed25519");
  }
  // A public key computed from a seed is always a valid point.
  auto verifying = VerifyingKey::from_bytes(std::span<const std::uint8_t, PUBLIC_KEY_LEN>(public_bytes));
  if (!verifying) openssl_fatal("Ed25519 public key derivation");
  auto impl = std::make_shared<Impl>(Impl{platform::SecretArray<SEED_LEN>(seed), std::move(pkey), *verifying});
  return SigningKey(std::move(impl));
}

Signature SigningKey::sign(platform::ByteView message) const {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) openssl_fatal("EVP_MD_CTX_new");
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, impl_->pkey.get()) != 1) {
    openssl_fatal("EVP_DigestSignInit Ed25519");
  }
  Signature signature;
  std::size_t length = signature.size();
  if (EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()) != 1 ||
      length != signature.size()) {
    openssl_fatal("EVP_DigestSign Ed25519");
  }
  return signature;
}

const VerifyingKey& SigningKey::verifying_key() const { return impl_->verifying_key; }

std::span<const std::uint8_t, SEED_LEN> SigningKey::expose_seed() const { return impl_->seed.expose(); }

}  // namespace relay_lib::crypto

std::size_t std::hash<relay_lib::crypto::VerifyingKey>::operator()(
    const relay_lib::crypto::VerifyingKey& key) const noexcept {
  // Keys come from peers, so the whole encoding is hashed, not a chosen prefix.
  return std::hash<std::string_view>{}(platform::as_text(key.as_bytes()));
}
