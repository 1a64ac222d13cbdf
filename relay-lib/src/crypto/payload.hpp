#pragma once
// The end-to-end payload layout that the one-shot and the prepared ciphers share:
// sender X25519 public key (32) || nonce (12) || AES-256-GCM ciphertext || tag (16).

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "platform/bytes.hpp"
#include "relay_lib/crypto/primitives.hpp"

namespace relay_lib::crypto::detail {

inline constexpr std::size_t PAYLOAD_NONCE_OFFSET = X25519_KEY_LEN;
inline constexpr std::size_t PAYLOAD_CIPHERTEXT_OFFSET = PAYLOAD_NONCE_OFFSET + GCM_NONCE_LEN;
inline constexpr std::size_t PAYLOAD_OVERHEAD_LEN = PAYLOAD_CIPHERTEXT_OFFSET + GCM_TAG_LEN;

// Allocated once at its final size; the plaintext is encrypted straight into it.
std::expected<std::vector<std::uint8_t>, primitives::GcmError> seal_payload(
    const primitives::AesGcmKey& key, std::span<const std::uint8_t, X25519_KEY_LEN> sender_public,
    const GcmNonce& nonce, platform::ByteView plaintext);

// The plaintext of a payload of at least PAYLOAD_OVERHEAD_LEN bytes; the sender key is not
// examined here.
std::expected<std::vector<std::uint8_t>, primitives::GcmError> open_payload(const primitives::AesGcmKey& key,
                                                                            platform::ByteView payload);

}  // namespace relay_lib::crypto::detail
