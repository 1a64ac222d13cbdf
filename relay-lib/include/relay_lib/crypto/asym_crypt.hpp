#pragma once
// The identity toolkit: key generation, signatures, the 43-character key text, the
// Ed25519-to-X25519 conversions and one-shot end-to-end encryption to an identity.
//
// End-to-end payload: sender X25519 public key (32) || nonce (12) || AES-256-GCM
// ciphertext || tag (16), always 60 bytes longer than the plaintext. Failures are single
// English texts.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/bytes.hpp"
#include "relay_lib/crypto/keys.hpp"
#include "relay_lib/crypto/prepared_cipher_error.hpp"
#include "relay_lib/crypto/primitives.hpp"

namespace relay_lib::crypto {

inline constexpr std::size_t KEY_TEXT_LEN = 43;
inline constexpr std::size_t E2E_OVERHEAD = X25519_KEY_LEN + GCM_NONCE_LEN + GCM_TAG_LEN;

struct AsymCrypt {
  static std::pair<SigningKey, VerifyingKey> generate_key_pair_signing();

  static Signature sign_message(const SigningKey& key, platform::ByteView message);
  static std::expected<void, CryptoError> verify_signature(const VerifyingKey& key,
                                                           platform::ByteView signature,
                                                           platform::ByteView message);

  static std::string verifying_key_to_string(const VerifyingKey& key);
  // "Invalid key length" unless the text decodes to 32 bytes, "Invalid Ed25519 public key"
  // when they name no curve point, or the base64 decoder's text.
  static std::expected<VerifyingKey, CryptoError> verifying_key_from_string(std::string_view text);
  // The decoded bytes without a point check. With strict set, a length other than 32 is
  // "Invalid encryption key length".
  static std::expected<std::vector<std::uint8_t>, CryptoError> public_key_from_base64(std::string_view text,
                                                                                      bool strict);

  // SHA-512 of the seed, first half clamped: the scalar Ed25519 signs with.
  static X25519SecretKey ed_priv_to_x25519(const SigningKey& key);
  // u = (1 + y) / (1 - y) mod 2^255 - 19.
  static X25519PublicKey ed_pub_to_x25519(const VerifyingKey& key);

  // X25519, then HKDF-SHA256 without salt under the end-to-end key label. An all-zero
  // agreement is not refused here; derive_aes_key_checked refuses it.
  static AesKey derive_aes_key(const X25519SecretKey& own_secret,
                               std::span<const std::uint8_t, X25519_KEY_LEN> peer_public);
  static std::expected<AesKey, PreparedCipherError> derive_aes_key_checked(
      const X25519SecretKey& own_secret, std::span<const std::uint8_t, X25519_KEY_LEN> peer_public);

  // A fresh random nonce per call. Errors: "Encrypt: {}".
  static std::expected<std::vector<std::uint8_t>, CryptoError> encrypt_with_aes(
      const AesKey& key, std::span<const std::uint8_t, X25519_KEY_LEN> sender_public,
      platform::ByteView plaintext);
  // Errors: "Payload too short" (43 bytes or fewer), "Decrypt: {}". The sender key at
  // the front is not examined.
  static std::expected<std::vector<std::uint8_t>, CryptoError> decrypt_with_aes(const AesKey& key,
                                                                                platform::ByteView payload);

  // Anonymous sender: a fresh ephemeral X25519 key per message. A small-order recipient
  // key is refused with the text of PreparedCipherError NonContributoryKey.
  static std::expected<std::vector<std::uint8_t>, CryptoError> encrypt_e2e(const VerifyingKey& recipient,
                                                                           platform::ByteView plaintext);
  // Opens payloads from ephemeral and static sender keys alike. Errors: "Payload too
  // short" (43 bytes or fewer), the NonContributoryKey text for a small-order sender key,
  // then those of decrypt_with_aes.
  static std::expected<std::vector<std::uint8_t>, CryptoError> decrypt_e2e(const SigningKey& own,
                                                                           platform::ByteView payload);
};

}  // namespace relay_lib::crypto
