#include "relay_lib/crypto/prepared_cipher.hpp"

#include <algorithm>

#include "payload.hpp"
#include "platform/random.hpp"
#include "random_nonce.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"

namespace relay_lib::crypto {

namespace {

constexpr std::uint64_t MAX_PAYLOAD = MAX_PLAINTEXT + PAYLOAD_OVERHEAD;

GcmNonce counter_nonce(std::uint64_t counter) {
  GcmNonce nonce{};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
  return nonce;
}

}  // namespace

PreparedEncryption::PreparedEncryption(const X25519PublicKey& sender_public, const AesKey& key, NonceMode mode)
    : counter_mode_(mode.is_counter()),
      next_counter_(mode.next_counter()),
      sender_public_(sender_public),
      cipher_(key) {}

PreparedEncryption::PreparedEncryption(PreparedEncryption&& other) noexcept
    : counter_mode_(other.counter_mode_),
      next_counter_(other.next_counter_.load()),
      sender_public_(other.sender_public_),
      cipher_(std::move(other.cipher_)) {}

std::expected<PreparedEncryption, PreparedCipherError> PreparedEncryption::create(const VerifyingKey& recipient,
                                                                                 X25519SecretKey&& ephemeral,
                                                                                 NonceMode mode) {
  const X25519SecretKey secret = std::move(ephemeral);  // wiped when this returns
  auto key = AsymCrypt::derive_aes_key_checked(secret, AsymCrypt::ed_pub_to_x25519(recipient));
  if (!key) return std::unexpected(key.error());
  return PreparedEncryption(primitives::x25519_public_key(secret), *key, mode);
}

std::expected<PreparedEncryption, PreparedCipherError> PreparedEncryption::random(const VerifyingKey& recipient) {
  X25519SecretKey ephemeral;
  platform::random_fill(ephemeral.expose_mut());
  return create(recipient, std::move(ephemeral), NonceMode::counter(0));
}

PreparedEncryption PreparedEncryption::from_parts(const X25519PublicKey& sender_public, const AesKey& key,
                                                  NonceMode mode) {
  return PreparedEncryption(sender_public, key, mode);
}

std::expected<std::vector<std::uint8_t>, PreparedCipherError> PreparedEncryption::encrypt(
    platform::ByteView plaintext) const {
  if ((counter_mode_ && plaintext.size() > MAX_COUNTER_PLAINTEXT) || plaintext.size() > MAX_PLAINTEXT) {
    return std::unexpected(PreparedCipherError::Kind::PayloadTooLarge);
  }
  GcmNonce nonce;
  if (counter_mode_) {
    std::uint64_t counter = next_counter_.load();
    do {
      if (counter > MAX_NONCE_COUNTER) return std::unexpected(PreparedCipherError::Kind::NonceExhausted);
    } while (!next_counter_.compare_exchange_weak(counter, counter + 1));
    nonce = counter_nonce(counter);
  } else {
    nonce = detail::random_nonce();
  }

  auto payload = detail::seal_payload(cipher_, sender_public_, nonce, plaintext);
  if (!payload) {
    return std::unexpected(payload.error() == primitives::GcmError::AllocationFailed
                               ? PreparedCipherError::Kind::AllocationFailed
                               : PreparedCipherError::Kind::EncryptionFailed);
  }
  return std::move(*payload);
}

PreparedDecryption PreparedDecryption::from_key(const X25519PublicKey& expected_sender, const AesKey& key) {
  return PreparedDecryption(expected_sender, key);
}

std::expected<std::vector<std::uint8_t>, PreparedCipherError> PreparedDecryption::decrypt(
    platform::ByteView payload) const {
  if (payload.size() < PAYLOAD_OVERHEAD) return std::unexpected(PreparedCipherError::Kind::MalformedPayload);
  if (!std::equal(expected_sender_.begin(), expected_sender_.end(), payload.begin())) {
    return std::unexpected(PreparedCipherError::Kind::WrongSender);
  }
  if (payload.size() > MAX_PAYLOAD) return std::unexpected(PreparedCipherError::Kind::PayloadTooLarge);
  auto plaintext = detail::open_payload(cipher_, payload);
  if (!plaintext) {
    return std::unexpected(plaintext.error() == primitives::GcmError::AllocationFailed
                               ? PreparedCipherError::Kind::AllocationFailed
                               : PreparedCipherError::Kind::AuthenticationFailed);
  }
  return std::move(*plaintext);
}

}  // namespace relay_lib::crypto
