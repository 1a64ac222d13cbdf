#pragma once
// Prepared end-to-end ciphers: the X25519 agreement, the key derivation and the AES key
// schedule are done once, then any number of payloads are sealed or opened, each with its
// own nonce. The payload layout is that of AsymCrypt (sender X25519 key || nonce ||
// ciphertext || tag, 60 bytes of overhead).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "platform/bytes.hpp"
#include "relay_lib/crypto/keys.hpp"
#include "relay_lib/crypto/prepared_cipher_error.hpp"
#include "relay_lib/crypto/primitives.hpp"

namespace relay_lib::crypto {

// How a PreparedEncryption picks nonces. Counter: 4 zero bytes || the counter as 8 bytes
// big-endian, values 0 to MAX_NONCE_COUNTER. Random: 12 fresh random bytes per payload.
class NonceMode {
 public:
  static NonceMode counter(std::uint64_t next = 0) { return NonceMode(true, next); }
  static NonceMode random() { return NonceMode(false, 0); }

  bool is_counter() const { return counter_; }
  std::uint64_t next_counter() const { return next_; }

 private:
  NonceMode(bool counter, std::uint64_t next) : counter_(counter), next_(next) {}
  bool counter_;
  std::uint64_t next_;
};

inline constexpr std::uint64_t MAX_NONCE_COUNTER = 0x3FFFFF;
// Largest plaintext of one payload in counter mode, and in any mode (the AES-GCM limit).
inline constexpr std::size_t MAX_COUNTER_PLAINTEXT = 524'288;
inline constexpr std::uint64_t MAX_PLAINTEXT = GCM_MAX_PLAINTEXT;
inline constexpr std::size_t PAYLOAD_OVERHEAD = X25519_KEY_LEN + GCM_NONCE_LEN + GCM_TAG_LEN;

class PreparedEncryption {
 public:
  // Agrees with the recipient's X25519 key (converted from its Ed25519 key) using the
  // ephemeral secret, which is consumed and wiped. NonContributoryKey for a low-order
  // recipient.
  static std::expected<PreparedEncryption, PreparedCipherError> create(const VerifyingKey& recipient,
                                                                      X25519SecretKey&& ephemeral, NonceMode mode);
  // create with a fresh random ephemeral secret and counter nonces from 0.
  static std::expected<PreparedEncryption, PreparedCipherError> random(const VerifyingKey& recipient);
  // Assembles one from an agreement made elsewhere (authenticated sessions do).
  static PreparedEncryption from_parts(const X25519PublicKey& sender_public, const AesKey& key, NonceMode mode);

  PreparedEncryption(PreparedEncryption&& other) noexcept;
  PreparedEncryption& operator=(PreparedEncryption&&) = delete;

  // Safe to call from many threads at once: in counter mode each call takes a distinct
  // counter value without a lock. Errors: PayloadTooLarge (no counter value spent),
  // NonceExhausted, AllocationFailed, EncryptionFailed.
  std::expected<std::vector<std::uint8_t>, PreparedCipherError> encrypt(platform::ByteView plaintext) const;

  const X25519PublicKey& sender_public() const { return sender_public_; }

 private:
  PreparedEncryption(const X25519PublicKey& sender_public, const AesKey& key, NonceMode mode);

  bool counter_mode_;
  mutable std::atomic<std::uint64_t> next_counter_;
  X25519PublicKey sender_public_;
  primitives::AesGcmKey cipher_;
};

class PreparedDecryption {
 public:
  static PreparedDecryption from_key(const X25519PublicKey& expected_sender, const AesKey& key);

  // Errors, in this order: MalformedPayload (under 60 bytes), WrongSender, PayloadTooLarge,
  // AuthenticationFailed. The nonce is not checked for reuse here.
  std::expected<std::vector<std::uint8_t>, PreparedCipherError> decrypt(platform::ByteView payload) const;

  const X25519PublicKey& expected_sender() const { return expected_sender_; }

 private:
  PreparedDecryption(const X25519PublicKey& expected_sender, const AesKey& key)
      : expected_sender_(expected_sender), cipher_(key) {}

  X25519PublicKey expected_sender_;
  primitives::AesGcmKey cipher_;
};

}  // namespace relay_lib::crypto
