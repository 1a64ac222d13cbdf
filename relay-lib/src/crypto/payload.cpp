#include "payload.hpp"

#include <algorithm>
#include <new>
#include <stdexcept>

namespace relay_lib::crypto::detail {

using primitives::GcmError;

std::expected<std::vector<std::uint8_t>, GcmError> seal_payload(
    const primitives::AesGcmKey& key, std::span<const std::uint8_t, X25519_KEY_LEN> sender_public,
    const GcmNonce& nonce, platform::ByteView plaintext) {
  std::vector<std::uint8_t> payload;
  try {
    payload.resize(plaintext.size() + PAYLOAD_OVERHEAD_LEN);
  } catch (const std::bad_alloc&) {
    return std::unexpected(GcmError::AllocationFailed);
  } catch (const std::length_error&) {
    return std::unexpected(GcmError::AllocationFailed);
  }
  std::copy(sender_public.begin(), sender_public.end(), payload.begin());
  std::copy(nonce.begin(), nonce.end(), payload.begin() + PAYLOAD_NONCE_OFFSET);
  GcmTag tag;
  const platform::MutableByteView body(payload.data() + PAYLOAD_CIPHERTEXT_OFFSET, plaintext.size());
  if (auto sealed = key.seal(nonce, plaintext, body, tag); !sealed) {
    platform::secure_wipe(payload.data(), payload.size());
    return std::unexpected(sealed.error());
  }
  std::copy(tag.begin(), tag.end(), payload.end() - GCM_TAG_LEN);
  return payload;
}

std::expected<std::vector<std::uint8_t>, GcmError> open_payload(const primitives::AesGcmKey& key,
                                                                platform::ByteView payload) {
  if (payload.size() < PAYLOAD_OVERHEAD_LEN) return std::unexpected(GcmError::CipherFailure);
  GcmNonce nonce;
  GcmTag tag;
  std::copy_n(payload.begin() + PAYLOAD_NONCE_OFFSET, GCM_NONCE_LEN, nonce.begin());
  std::copy_n(payload.end() - GCM_TAG_LEN, GCM_TAG_LEN, tag.begin());
  const platform::ByteView ciphertext =
      payload.subspan(PAYLOAD_CIPHERTEXT_OFFSET, payload.size() - PAYLOAD_OVERHEAD_LEN);
  std::vector<std::uint8_t> plaintext;
  try {
    plaintext.resize(ciphertext.size());
  } catch (const std::bad_alloc&) {
    return std::unexpected(GcmError::AllocationFailed);
  }
  if (auto opened = key.open(nonce, ciphertext, tag, plaintext); !opened) return std::unexpected(opened.error());
  return plaintext;
}

}  // namespace relay_lib::crypto::detail
