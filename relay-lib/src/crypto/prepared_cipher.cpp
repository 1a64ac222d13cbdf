#include "relay_lib/crypto/prepared_cipher.hpp"

#include <algorithm>
#include <new>

#include "platform/random.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"

namespace relay_lib::crypto {

namespace {

constexpr std::size_t NONCE_OFFSET = X25519_KEY_LEN;
constexpr std::size_t CIPHERTEXT_OFFSET = NONCE_OFFSET + GCM_NONCE_LEN;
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
    platform::random_fill(nonce);
  }

  std::vector<std::uint8_t> payload;
  try {
    payload.resize(plaintext.size() + PAYLOAD_OVERHEAD);
  } catch (const std::bad_alloc&) {
    return std::unexpected(PreparedCipherError::Kind::AllocationFailed);
  } catch (const std::length_error&) {
    return std::unexpected(PreparedCipherError::Kind::AllocationFailed);
  }
  std::copy(sender_public_.begin(), sender_public_.end(), payload.begin());
  std::copy(nonce.begin(), nonce.end(), payload.begin() + NONCE_OFFSET);
  // Encrypting straight from the caller's bytes into place saves copying them first.
  GcmTag tag;
  if (!cipher_.seal(nonce, plaintext, platform::MutableByteView(payload.data() + CIPHERTEXT_OFFSET, plaintext.size()),
                    tag)) {
    platform::secure_wipe(payload.data(), payload.size());
    return std::unexpected(PreparedCipherError::Kind::EncryptionFailed);
  }
  std::copy(tag.begin(), tag.end(), payload.end() - GCM_TAG_LEN);
  return payload;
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
  GcmNonce nonce;
  GcmTag tag;
  std::copy_n(payload.begin() + NONCE_OFFSET, GCM_NONCE_LEN, nonce.begin());
  std::copy_n(payload.end() - GCM_TAG_LEN, GCM_TAG_LEN, tag.begin());
  const platform::ByteView ciphertext = payload.subspan(CIPHERTEXT_OFFSET, payload.size() - PAYLOAD_OVERHEAD);
  std::vector<std::uint8_t> plaintext;
  try {
    plaintext.resize(ciphertext.size());
  } catch (const std::bad_alloc&) {
    return std::unexpected(PreparedCipherError::Kind::AllocationFailed);
  }
  if (!cipher_.open(nonce, ciphertext, tag, plaintext)) {
    return std::unexpected(PreparedCipherError::Kind::AuthenticationFailed);
  }
  return plaintext;
}

}  // namespace relay_lib::crypto
