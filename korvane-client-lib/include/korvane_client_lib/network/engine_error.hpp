#pragma once
// The engine's profile and the errors of its messaging operations and of identity route
// announcements, with their fixed texts.

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane_client_lib::network {

// A live-only engine accepts no chat messages, neither live nor from a relay mailbox.
enum class EngineProfile : std::uint8_t { Messaging = 0, LiveOnly = 1 };

std::string_view to_string(EngineProfile profile);  // "Messaging", "LiveOnly"

class EngineError {
 public:
  enum class Kind : std::uint8_t {
    IdentityNotRegistered = 0,
    NoRelayConnection = 1,
    InvalidKey = 2,
    Encryption = 3,
    BlockBuild = 4,
    NoAuthenticatedCircuit = 5,
    CircuitSendFailed = 6,
    StreamFrame = 7,
    LiveSession = 8,
    RelayPing = 9,
    ProfileUnavailable = 10,
  };

  static EngineError identity_not_registered() { return EngineError(Kind::IdentityNotRegistered); }
  static EngineError no_relay_connection() { return EngineError(Kind::NoRelayConnection); }
  static EngineError invalid_key(std::string text) { return EngineError(Kind::InvalidKey, std::move(text)); }
  static EngineError encryption(std::string text) { return EngineError(Kind::Encryption, std::move(text)); }
  static EngineError block_build(std::string text) { return EngineError(Kind::BlockBuild, std::move(text)); }
  static EngineError no_authenticated_circuit() { return EngineError(Kind::NoAuthenticatedCircuit); }
  static EngineError circuit_send_failed() { return EngineError(Kind::CircuitSendFailed); }
  static EngineError stream_frame(std::string_view text) { return EngineError(Kind::StreamFrame, std::string(text)); }
  static EngineError live_session(std::string text) { return EngineError(Kind::LiveSession, std::move(text)); }
  // A LiveSession error of a packet prepared on a peer session, circuit generation or first
  // hop that was replaced before it was written: prepared again, it would go on the new one.
  static EngineError live_session_superseded(std::string text) {
    EngineError error(Kind::LiveSession, std::move(text));
    error.superseded_ = true;
    return error;
  }
  static EngineError relay_ping(std::string text) { return EngineError(Kind::RelayPing, std::move(text)); }
  static EngineError profile_unavailable(EngineProfile profile) {
    EngineError error(Kind::ProfileUnavailable);
    error.profile_ = profile;
    return error;
  }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  EngineProfile profile() const { return profile_; }
  bool superseded() const { return superseded_; }

  // The display form: the fixed text, or the carried text with the variant's prefix.
  std::string message() const;
  // The variant's name, with the payload's debug form in parentheses when it carries one.
  std::string debug_string() const;

  bool operator==(const EngineError&) const = default;

 private:
  explicit EngineError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  EngineProfile profile_ = EngineProfile::Messaging;
  bool superseded_ = false;
};

inline std::string to_string(const EngineError& error) { return error.message(); }

// Why an identity's route was confirmed on no relay, or a confirmed view was not published.
struct AnnounceError {
  enum class Kind : std::uint8_t {
    IdentityNotRegistered = 0,  // "identity is not registered"
    NoIdentity = 1,             // "no registered identity to announce"
    IdentityChanged = 2,        // "identity changed during relay authentication"
    NotConfirmed = 3,           // a relay did not confirm the route (text: why)
    RelayIdentityMissing = 4,   // "relay identity missing after handshake"
    RelayDisconnected = 5,      // "relay disconnected before route confirmation"
  };
  Kind kind = Kind::NotConfirmed;
  std::string text{};  // NotConfirmed only
  bool operator==(const AnnounceError&) const = default;
};

std::string to_string(const AnnounceError& error);

}  // namespace korvane_client_lib::network
