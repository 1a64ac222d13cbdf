#include "relay_lib/crypto/prepared_cipher_error.hpp"

namespace relay_lib::crypto {

std::string to_string(const PreparedCipherError& error) {
  using Kind = PreparedCipherError::Kind;
  switch (error.kind()) {
    case Kind::InvalidRecipient: return "Invalid encryption recipient: " + std::string(error.detail());
    case Kind::NonContributoryKey: return "Encryption key exchange is noncontributory";
    case Kind::KeyDerivationFailed: return "Unable to derive encryption key";
    case Kind::NonceExhausted: return "Encryption nonce sequence exhausted";
    case Kind::PayloadTooLarge: return "Encrypted payload exceeds the supported size";
    case Kind::AllocationFailed: return "Unable to allocate encrypted payload";
    case Kind::MalformedPayload: return "Malformed encrypted payload";
    case Kind::WrongSender: return "Encrypted payload does not match the prepared sender";
    case Kind::EncryptionFailed: return "Unable to encrypt payload";
    case Kind::AuthenticationFailed: return "Encrypted payload authentication failed";
  }
  return "Unable to encrypt payload";
}

}  // namespace relay_lib::crypto
