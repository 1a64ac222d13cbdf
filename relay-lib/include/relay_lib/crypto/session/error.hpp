#pragma once
// The error of session establishment, session records and the replay window.

#include <cstdint>
#include <string>

#include "relay_lib/crypto/prepared_cipher_error.hpp"

namespace relay_lib::crypto::session {

class SessionAuthenticationError {
 public:
  enum class Kind : std::uint8_t {
    MalformedEstablishment,
    EstablishmentTooLarge,
    BindingMismatch,
    InvalidCertificate,
    AuthenticationFailed,
    Expired,
    InvalidLifetime,
    SequenceExhausted,
    Replay,
    Retired,
    Cipher,  // carries the prepared cipher's error
  };

  SessionAuthenticationError(Kind kind) : kind_(kind) {}  // NOLINT: errors convert from their kind
  SessionAuthenticationError(PreparedCipherError cipher)  // NOLINT
      : kind_(Kind::Cipher), cipher_(std::move(cipher)) {}

  Kind kind() const { return kind_; }
  // The carried error of Cipher, else null.
  const PreparedCipherError* cipher() const { return kind_ == Kind::Cipher ? &cipher_ : nullptr; }

  friend bool operator==(const SessionAuthenticationError& a, const SessionAuthenticationError& b) {
    return a.kind_ == b.kind_ && (a.kind_ != Kind::Cipher || a.cipher_ == b.cipher_);
  }

 private:
  Kind kind_;
  PreparedCipherError cipher_{PreparedCipherError::Kind::EncryptionFailed};  // meaningful for Cipher only
};

std::string to_string(const SessionAuthenticationError& error);
// The variant's name; Cipher shows its carried error's debug form as one tuple field.
std::string debug_string(const SessionAuthenticationError& error);

}  // namespace relay_lib::crypto::session
