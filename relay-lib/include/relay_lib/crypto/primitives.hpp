#pragma once
// Thin wrappers over the OpenSSL primitives the identity toolkit, the prepared ciphers and
// the peer sessions are built from: SHA-512, HKDF-SHA256 (RFC 5869), X25519 (RFC 7748) and
// AES-256-GCM with a 96-bit nonce and no associated data.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include "platform/bytes.hpp"
#include "platform/secret.hpp"

namespace relay_lib::crypto {

inline constexpr std::size_t X25519_KEY_LEN = 32;
inline constexpr std::size_t AES_KEY_LEN = 32;
inline constexpr std::size_t GCM_NONCE_LEN = 12;
inline constexpr std::size_t GCM_TAG_LEN = 16;
// AES-GCM may process at most 2^36 - 32 bytes under one nonce (NIST SP 800-38D).
inline constexpr std::uint64_t GCM_MAX_PLAINTEXT = (std::uint64_t{1} << 36) - 32;

using X25519PublicKey = std::array<std::uint8_t, X25519_KEY_LEN>;
using X25519SecretKey = platform::SecretArray<X25519_KEY_LEN>;
using SharedSecret = platform::SecretArray<X25519_KEY_LEN>;
using AesKey = platform::SecretArray<AES_KEY_LEN>;
using GcmNonce = std::array<std::uint8_t, GCM_NONCE_LEN>;
using GcmTag = std::array<std::uint8_t, GCM_TAG_LEN>;

namespace primitives {

platform::SecretArray<64> sha512(platform::ByteView bytes);

// HKDF-SHA256 extract-then-expand into out (at most 8,160 bytes). An empty salt is the
// RFC's "not provided", which HMAC treats as 32 zero bytes.
void hkdf_sha256(platform::ByteView salt, platform::ByteView input_key_material, platform::ByteView info,
                 platform::MutableByteView out);

X25519PublicKey x25519_public_key(const X25519SecretKey& secret);

// The X25519 function of RFC 7748. A low-order peer key yields all zeros, which is
// returned as such; callers that must refuse it use is_all_zero.
SharedSecret x25519(const X25519SecretKey& secret, std::span<const std::uint8_t, X25519_KEY_LEN> peer_public);

bool is_all_zero(std::span<const std::uint8_t> bytes);

enum class GcmError { CipherFailure, AuthenticationFailed, TooLarge, AllocationFailed };
std::string_view to_string(GcmError error);

// An expanded AES-256-GCM key that many threads may use at once. Each call borrows a
// cipher context keyed at first use from a small pool, so the key schedule is computed
// once per context rather than once per message, and a warm call allocates nothing.
class AesGcmKey {
 public:
  explicit AesGcmKey(const AesKey& key);
  ~AesGcmKey();
  AesGcmKey(AesGcmKey&&) noexcept;
  AesGcmKey& operator=(AesGcmKey&&) noexcept;
  AesGcmKey(const AesGcmKey&) = delete;
  AesGcmKey& operator=(const AesGcmKey&) = delete;

  // Encrypts plaintext into out (of the same size; the same memory encrypts in place)
  // and writes the tag.
  std::expected<void, GcmError> seal(const GcmNonce& nonce, platform::ByteView plaintext, platform::MutableByteView out,
                                     GcmTag& tag) const;
  std::expected<void, GcmError> seal_in_place(const GcmNonce& nonce, platform::MutableByteView data,
                                              GcmTag& tag) const {
    return seal(nonce, data, data, tag);
  }
  // Decrypts ciphertext into out (of the same size) and checks the tag. On failure out
  // is zeroed, so no unauthenticated plaintext escapes.
  std::expected<void, GcmError> open(const GcmNonce& nonce, platform::ByteView ciphertext, const GcmTag& tag,
                                     platform::MutableByteView out) const;

 private:
  struct Pool;
  std::unique_ptr<Pool> pool_;
};

}  // namespace primitives
}  // namespace relay_lib::crypto
