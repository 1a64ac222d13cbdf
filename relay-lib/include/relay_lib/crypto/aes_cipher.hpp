#pragma once
// A symmetric message cipher over a shared AES-256 key, reading a chunked framing:
//   header (8 bytes, not interpreted) then chunks of
//   length L (4 bytes big-endian, >= 1) || nonce (12) || sealed body (L bytes: ciphertext
//   and its 16-byte tag).
// An input of at most 1,048,612 bytes holds exactly one chunk.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "platform/bytes.hpp"
#include "relay_lib/crypto/error.hpp"
#include "relay_lib/crypto/primitives.hpp"

namespace relay_lib::crypto {

class SymmetricCipher {
 public:
  virtual ~SymmetricCipher() = default;
  virtual std::expected<std::vector<std::uint8_t>, CryptoError> decrypt(platform::ByteView input) const = 0;
};

inline constexpr std::size_t AES_CIPHER_HEADER_LEN = 8;
inline constexpr std::size_t AES_CHUNK_HEADER_LEN = 16;
inline constexpr std::size_t AES_SINGLE_CHUNK_INPUT_MAX = 1'048'612;

class AESCipher final : public SymmetricCipher {
 public:
  explicit AESCipher(const AesKey& key);

  // "Ciphertext too short", "Truncated chunk header", "Invalid ciphertext length",
  // "Truncated chunk data", or a chunk's error. No partial plaintext is returned.
  std::expected<std::vector<std::uint8_t>, CryptoError> decrypt(platform::ByteView input) const override;
  // "Ciphertext too short", "Framed chunk length mismatch", "Decryption failed: {}".
  std::expected<std::vector<std::uint8_t>, CryptoError> decrypt_chunk(platform::ByteView chunk) const;

 private:
  std::shared_ptr<const primitives::AesGcmKey> key_;
};

}  // namespace relay_lib::crypto
