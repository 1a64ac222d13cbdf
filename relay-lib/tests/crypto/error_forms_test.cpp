// The display and debug forms of the session errors: the debug form names the variant and
// shows a carried error's own debug form as one tuple field.

#include <string>

#include <gtest/gtest.h>

#include "relay_lib/crypto/session/error.hpp"
#include "relay_lib/crypto/session/registry.hpp"

namespace relay_lib::crypto::session {
namespace {

using AuthKind = SessionAuthenticationError::Kind;
using RegistryKind = SessionRegistryError::Kind;

// The ten plain kinds are given as enum values, and their debug form is the bare variant name. The
// last two rows start from a PreparedCipherError instead: the display text is then the carried
// error's own text with nothing added, and only the debug form shows the wrapping.
TEST(SessionAuthenticationError, TextAndDebugForms) {
  struct Form {
    // Filled by implicit conversion from either a Kind or a PreparedCipherError, so the table
    // stops compiling if one of those constructors becomes explicit.
    SessionAuthenticationError error;
    const char* text;
    const char* debug;
  };
  const Form cases[] = {
      {AuthKind::MalformedEstablishment, "Malformed session establishment", "MalformedEstablishment"},
      {AuthKind::EstablishmentTooLarge, "Session establishment exceeds its size limit", "EstablishmentTooLarge"},
      {AuthKind::BindingMismatch, "Session identity, challenge, version or context does not match", "BindingMismatch"},
      {AuthKind::InvalidCertificate, "Session certificate signature is invalid", "InvalidCertificate"},
      {AuthKind::AuthenticationFailed, "Session authentication failed", "AuthenticationFailed"},
      {AuthKind::Expired, "Session has expired", "Expired"},
      {AuthKind::InvalidLifetime, "Session lifetime is invalid", "InvalidLifetime"},
      {AuthKind::SequenceExhausted, "Session sequence is exhausted", "SequenceExhausted"},
      {AuthKind::Replay, "Session record is duplicate or stale", "Replay"},
      {AuthKind::Retired, "Session has been retired", "Retired"},
      {PreparedCipherError(PreparedCipherError::Kind::WrongSender),
       "Encrypted payload does not match the prepared sender", "Cipher(WrongSender)"},
      {PreparedCipherError::invalid_recipient("k"), "Invalid encryption recipient: k",
       "Cipher(InvalidRecipient(\"k\"))"},
  };
  for (const Form& c : cases) {
    // The checks are EXPECT, not ASSERT, so one wrong form does not hide the rows after it.
    EXPECT_EQ(to_string(c.error), c.text);
    EXPECT_EQ(debug_string(c.error), c.debug);
  }
}

// Carried errors can nest two deep here. A cipher failure inside an authentication error inside a
// registry error displays only the innermost text, while the debug form keeps both layers, as in
// Authentication(Cipher(AuthenticationFailed)).
TEST(SessionRegistryError, TextAndDebugForms) {
  struct Form {
    // The carried rows build a SessionAuthenticationError by name, since an implicit conversion
    // may use only one user-defined step and cannot go from an AuthKind through that type to this
    // one.
    SessionRegistryError error;
    const char* text;
    const char* debug;
  };
  const Form cases[] = {
      {RegistryKind::InvalidLimits, "Session registry limits are invalid", "InvalidLimits"},
      {RegistryKind::Capacity, "Session registry is at capacity", "Capacity"},
      {RegistryKind::OwnerCapacity, "Session owner is at capacity", "OwnerCapacity"},
      {RegistryKind::AlreadyEstablished, "Session establishment is already in progress or completed",
       "AlreadyEstablished"},
      {RegistryKind::UnknownPending, "No matching pending session challenge exists", "UnknownPending"},
      {RegistryKind::UnknownSession, "No active session exists", "UnknownSession"},
      {RegistryKind::DuplicateSession, "Session identifier already exists", "DuplicateSession"},
      {RegistryKind::StateUnavailable, "Session registry state is unavailable", "StateUnavailable"},
      {SessionAuthenticationError(AuthKind::Expired), "Session has expired", "Authentication(Expired)"},
      {SessionAuthenticationError(PreparedCipherError(PreparedCipherError::Kind::AuthenticationFailed)),
       "Encrypted payload authentication failed", "Authentication(Cipher(AuthenticationFailed))"},
  };
  for (const Form& c : cases) {
    EXPECT_EQ(to_string(c.error), c.text);
    EXPECT_EQ(debug_string(c.error), c.debug);
  }
}

}  // namespace
}  // namespace relay_lib::crypto::session
