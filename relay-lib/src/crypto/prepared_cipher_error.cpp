#include "relay_lib/crypto/prepared_cipher_error.hpp"

#include <array>

#include "../util/debug_text.hpp"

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

std::string debug_string(const PreparedCipherError& error) {
  static constexpr std::array<std::string_view, 10> NAMES = {
      "InvalidRecipient", "NonContributoryKey", "KeyDerivationFailed", "NonceExhausted", "PayloadTooLarge",
      "AllocationFailed", "MalformedPayload",   "WrongSender",         "EncryptionFailed", "AuthenticationFailed"};
  std::string name(NAMES.at(static_cast<std::size_t>(error.kind())));
  if (error.kind() == PreparedCipherError::Kind::InvalidRecipient) name += "(" + util::debug_quoted(error.detail()) + ")";
  return name;
}

}  // namespace relay_lib::crypto
