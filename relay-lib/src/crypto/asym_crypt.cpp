#include "relay_lib/crypto/asym_crypt.hpp"

#include "edwards25519.hpp"
#include "payload.hpp"
#include "platform/random.hpp"
#include "random_nonce.hpp"
#include "relay_lib/crypto/base64_utils.hpp"
#include "relay_lib/labels.hpp"

namespace relay_lib::crypto {

namespace {

AesKey hkdf_aes_key(const SharedSecret& shared) {
  AesKey key;
  primitives::hkdf_sha256({}, shared.expose(), platform::as_bytes(labels::E2E_AES_KEY), key.expose_mut());
  return key;
}

}  // namespace

std::pair<SigningKey, VerifyingKey> AsymCrypt::generate_key_pair_signing() {
  platform::SecretArray<SEED_LEN> seed;
  platform::random_fill(seed.expose_mut());
  SigningKey key = SigningKey::from_bytes(seed.expose());
  return {key, key.verifying_key()};
}

Signature AsymCrypt::sign_message(const SigningKey& key, platform::ByteView message) { return key.sign(message); }

std::expected<void, CryptoError> AsymCrypt::verify_signature(const VerifyingKey& key,
                                                             platform::ByteView signature,
                                                             platform::ByteView message) {
  return key.verify(message, signature);
}

std::string AsymCrypt::verifying_key_to_string(const VerifyingKey& key) {
  return base64_utils::bytes_to_base64(key.as_bytes());
}

std::expected<VerifyingKey, CryptoError> AsymCrypt::verifying_key_from_string(std::string_view text) {
  auto bytes = base64_utils::base64_to_bytes(text);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (bytes->size() != PUBLIC_KEY_LEN) return std::unexpected(CryptoError::Kind::InvalidKeyLength);
  return VerifyingKey::from_bytes(platform::ByteView(*bytes).first<PUBLIC_KEY_LEN>());
}

std::expected<std::vector<std::uint8_t>, CryptoError> AsymCrypt::public_key_from_base64(std::string_view text,
                                                                                        bool strict) {
  auto bytes = base64_utils::base64_to_bytes(text);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (strict && bytes->size() != X25519_KEY_LEN)
    return std::unexpected(CryptoError::Kind::InvalidEncryptionKeyLength);
  return bytes;
}

X25519SecretKey AsymCrypt::ed_priv_to_x25519(const SigningKey& key) {
  platform::SecretArray<64> hash = primitives::sha512(key.expose_seed());
  X25519SecretKey secret(hash.expose().first<X25519_KEY_LEN>());
  auto bytes = secret.expose_mut();
  bytes[0] &= 248;
  bytes[31] &= 63;
  bytes[31] |= 64;
  return secret;
}

X25519PublicKey AsymCrypt::ed_pub_to_x25519(const VerifyingKey& key) { return detail::montgomery_u(key.point_y()); }

AesKey AsymCrypt::derive_aes_key(const X25519SecretKey& own_secret,
                                 std::span<const std::uint8_t, X25519_KEY_LEN> peer_public) {
  const SharedSecret shared = primitives::x25519(own_secret, peer_public);
  return hkdf_aes_key(shared);
}

std::expected<AesKey, PreparedCipherError> AsymCrypt::derive_aes_key_checked(
    const X25519SecretKey& own_secret, std::span<const std::uint8_t, X25519_KEY_LEN> peer_public) {
  const SharedSecret shared = primitives::x25519(own_secret, peer_public);
  if (primitives::is_all_zero(shared.expose())) return std::unexpected(PreparedCipherError::Kind::NonContributoryKey);
  return hkdf_aes_key(shared);
}

std::expected<std::vector<std::uint8_t>, CryptoError> AsymCrypt::encrypt_with_aes(
    const AesKey& key, std::span<const std::uint8_t, X25519_KEY_LEN> sender_public,
    platform::ByteView plaintext) {
  auto payload = detail::seal_payload(primitives::AesGcmKey(key), sender_public, detail::random_nonce(), plaintext);
  if (!payload)
    return std::unexpected(
        CryptoError(CryptoError::Kind::EncryptFailed, std::string(primitives::to_string(payload.error()))));
  return std::move(*payload);
}

std::expected<std::vector<std::uint8_t>, CryptoError> AsymCrypt::decrypt_with_aes(
    const AesKey& key, platform::ByteView payload) {
  if (payload.size() < detail::PAYLOAD_CIPHERTEXT_OFFSET)
    return std::unexpected(CryptoError::Kind::PayloadTooShort);
  if (payload.size() < E2E_OVERHEAD) return std::unexpected(CryptoError::Kind::DecryptShorterThanTag);
  auto plaintext = detail::open_payload(primitives::AesGcmKey(key), payload);
  if (!plaintext)
    return std::unexpected(
        CryptoError(CryptoError::Kind::DecryptFailed, std::string(primitives::to_string(plaintext.error()))));
  return std::move(*plaintext);
}

std::expected<std::vector<std::uint8_t>, CryptoError> AsymCrypt::encrypt_e2e(const VerifyingKey& recipient,
                                                                             platform::ByteView plaintext) {
  const X25519PublicKey recipient_x25519 = ed_pub_to_x25519(recipient);
  X25519SecretKey ephemeral;
  platform::random_fill(ephemeral.expose_mut());
  const X25519PublicKey ephemeral_public = primitives::x25519_public_key(ephemeral);
  // A small-order recipient key makes the agreement all zeros: anyone could open the payload.
  auto key = derive_aes_key_checked(ephemeral, recipient_x25519);
  if (!key) return std::unexpected(CryptoError(CryptoError::Kind::KeyAgreement, to_string(key.error())));
  return encrypt_with_aes(*key, ephemeral_public, plaintext);
}

std::expected<std::vector<std::uint8_t>, CryptoError> AsymCrypt::decrypt_e2e(const SigningKey& own,
                                                                             platform::ByteView payload) {
  // Anything shorter than sender key and nonce is too short, before any agreement.
  if (payload.size() < detail::PAYLOAD_CIPHERTEXT_OFFSET)
    return std::unexpected(CryptoError::Kind::PayloadTooShort);
  const X25519SecretKey secret = ed_priv_to_x25519(own);
  // A small-order sender key gives an all-zero agreement, which anyone could have sealed with.
  auto key = derive_aes_key_checked(secret, payload.first<X25519_KEY_LEN>());
  if (!key) return std::unexpected(CryptoError(CryptoError::Kind::KeyAgreement, to_string(key.error())));
  return decrypt_with_aes(*key, payload);
}

}  // namespace relay_lib::crypto
