#include "relay_lib/crypto/error.hpp"

namespace relay_lib::crypto {

std::string to_string(const CryptoError& error) {
  using Kind = CryptoError::Kind;
  switch (error.kind) {
    case Kind::InvalidPublicKey: return "Invalid Ed25519 public key";
    case Kind::VerificationFailed: return "Signature verification failed";
    case Kind::InvalidKeyLength: return "Invalid key length";
    case Kind::InvalidEncryptionKeyLength: return "Invalid encryption key length";
    case Kind::Base64:
    case Kind::KeyAgreement: return error.detail;
    case Kind::EncryptFailed: return "Encrypt: " + error.detail;
    case Kind::PayloadTooShort: return "Payload too short";
    case Kind::DecryptShorterThanTag: return "Decrypt: ciphertext shorter than its tag";
    case Kind::DecryptFailed: return "Decrypt: " + error.detail;
    case Kind::CiphertextTooShort: return "Ciphertext too short";
    case Kind::FramedChunkLengthMismatch: return "Framed chunk length mismatch";
    case Kind::DecryptionFailed: return "Decryption failed: " + error.detail;
    case Kind::TruncatedChunkHeader: return "Truncated chunk header";
    case Kind::InvalidCiphertextLength: return "Invalid ciphertext length";
    case Kind::TruncatedChunkData: return "Truncated chunk data";
  }
  return "cryptography error";
}

}  // namespace relay_lib::crypto
