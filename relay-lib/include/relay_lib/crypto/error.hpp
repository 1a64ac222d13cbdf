#pragma once
// The errors of keys, signatures, key texts and the end-to-end and chunked AES ciphers.

#include <cstdint>
#include <string>

namespace relay_lib::crypto {

struct CryptoError {
  enum class Kind : std::uint8_t {
    InvalidPublicKey,
    VerificationFailed,
    InvalidKeyLength,
    InvalidEncryptionKeyLength,
    Base64,         // detail: the decoder's text
    KeyAgreement,   // detail: the cipher's text
    EncryptFailed,  // detail
    PayloadTooShort,
    DecryptShorterThanTag,
    DecryptFailed,  // detail
    CiphertextTooShort,
    FramedChunkLengthMismatch,
    DecryptionFailed,  // detail
    TruncatedChunkHeader,
    InvalidCiphertextLength,
    TruncatedChunkData,
  };
  Kind kind;
  std::string detail;

  CryptoError(Kind kind, std::string detail = {}) : kind(kind), detail(std::move(detail)) {}  // NOLINT
  bool operator==(const CryptoError&) const = default;
};

// The display text.
std::string to_string(const CryptoError& error);

}  // namespace relay_lib::crypto
