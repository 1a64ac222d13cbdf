#include "relay_lib/crypto/session/error.hpp"

#include <array>

namespace relay_lib::crypto::session {

std::string to_string(const SessionAuthenticationError& error) {
  using Kind = SessionAuthenticationError::Kind;
  switch (error.kind()) {
    case Kind::MalformedEstablishment: return "Malformed session establishment";
    case Kind::EstablishmentTooLarge: return "Session establishment exceeds its size limit";
    case Kind::BindingMismatch: return "Session identity, challenge, version or context does not match";
    case Kind::InvalidCertificate: return "Session certificate signature is invalid";
    case Kind::AuthenticationFailed: return "Session authentication failed";
    case Kind::Expired: return "Session has expired";
    case Kind::InvalidLifetime: return "Session lifetime is invalid";
    case Kind::SequenceExhausted: return "Session sequence is exhausted";
    case Kind::Replay: return "Session record is duplicate or stale";
    case Kind::Retired: return "Session has been retired";
    case Kind::Cipher: return error.cipher() ? to_string(*error.cipher()) : "Unable to encrypt payload";
  }
  return "Session authentication failed";
}

std::string debug_string(const SessionAuthenticationError& error) {
  static constexpr std::array<std::string_view, 11> NAMES = {
      "MalformedEstablishment", "EstablishmentTooLarge", "BindingMismatch", "InvalidCertificate",
      "AuthenticationFailed",   "Expired",               "InvalidLifetime", "SequenceExhausted",
      "Replay",                 "Retired",               "Cipher"};
  std::string name(NAMES.at(static_cast<std::size_t>(error.kind())));
  if (const PreparedCipherError* cipher = error.cipher()) name += "(" + debug_string(*cipher) + ")";
  return name;
}

}  // namespace relay_lib::crypto::session
