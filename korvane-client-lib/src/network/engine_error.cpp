#include "korvane_client_lib/network/engine_error.hpp"

namespace korvane_client_lib::network {

std::string_view to_string(EngineProfile profile) {
  return profile == EngineProfile::LiveOnly ? "LiveOnly" : "Messaging";
}

std::string EngineError::message() const {
  switch (kind_) {
    case Kind::IdentityNotRegistered: return "No identity registered";
    case Kind::NoRelayConnection: return "No relay connection";
    case Kind::NoAuthenticatedCircuit: return "Block builder returned no authenticated circuit";
    case Kind::CircuitSendFailed: return "Authenticated circuit send failed";
    case Kind::RelayPing: return "relay ping failed: " + text_;
    case Kind::ProfileUnavailable:
      return "operation is unavailable for the " + std::string(to_string(profile_)) + " engine profile";
    case Kind::InvalidKey:
    case Kind::Encryption:
    case Kind::BlockBuild:
    case Kind::StreamFrame:
    case Kind::LiveSession: return text_;
  }
  return text_;
}

std::string to_string(const AnnounceError& error) {
  switch (error.kind) {
    case AnnounceError::Kind::IdentityNotRegistered: return "identity is not registered";
    case AnnounceError::Kind::NoIdentity: return "no registered identity to announce";
    case AnnounceError::Kind::IdentityChanged: return "identity changed during relay authentication";
    case AnnounceError::Kind::NotConfirmed: return error.text;
    case AnnounceError::Kind::RelayIdentityMissing: return "relay identity missing after handshake";
    case AnnounceError::Kind::RelayDisconnected: return "relay disconnected before route confirmation";
  }
  return error.text;
}

namespace engine_error_detail {

// Rust-like debug form of a text: quoted, with quotes and backslashes escaped.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace engine_error_detail

std::string EngineError::debug_string() const {
  switch (kind_) {
    case Kind::IdentityNotRegistered: return "IdentityNotRegistered";
    case Kind::NoRelayConnection: return "NoRelayConnection";
    case Kind::NoAuthenticatedCircuit: return "NoAuthenticatedCircuit";
    case Kind::CircuitSendFailed: return "CircuitSendFailed";
    case Kind::InvalidKey: return "InvalidKey(" + engine_error_detail::quoted(text_) + ")";
    case Kind::Encryption: return "Encryption(" + engine_error_detail::quoted(text_) + ")";
    case Kind::BlockBuild: return "BlockBuild(" + engine_error_detail::quoted(text_) + ")";
    case Kind::StreamFrame: return "StreamFrame(" + engine_error_detail::quoted(text_) + ")";
    case Kind::LiveSession: return "LiveSession(" + engine_error_detail::quoted(text_) + ")";
    case Kind::RelayPing: return "RelayPing(" + engine_error_detail::quoted(text_) + ")";
    case Kind::ProfileUnavailable: return "ProfileUnavailable(" + std::string(to_string(profile_)) + ")";
  }
  return "EngineError";
}

}  // namespace korvane_client_lib::network
