#pragma once
// The errors of the peer-session layer. One result is handed to every task waiting for the
// same setup, so errors are cheap to copy: the wrapped ones are shared.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "relay_lib/crypto/session/error.hpp"
#include "relay_lib/crypto/session/registry.hpp"

namespace relay_lib::transport::peer_authentication {

class PeerSessionError {
 public:
  enum class Kind : std::uint8_t {
    InvalidPeer,
    SelfPeer,
    MalformedControl,
    ControlTooLarge,
    UnexpectedControl,
    Capacity,
    SetupBusy,
    Timeout,
    Cancelled,
    StateUnavailable,
    Transport,       // with the transport's text
    Authentication,  // with the session error
    Registry,        // with the registry error
  };

  PeerSessionError(Kind kind) : kind_(kind) {}  // NOLINT: errors convert from their kind
  PeerSessionError(crypto::session::SessionAuthenticationError error)  // NOLINT
      : kind_(Kind::Authentication), detail_(std::make_shared<const Detail>(std::move(error))) {}
  PeerSessionError(crypto::session::SessionRegistryError error)  // NOLINT
      : kind_(Kind::Registry), detail_(std::make_shared<const Detail>(std::move(error))) {}
  static PeerSessionError transport(std::string text) {
    return PeerSessionError(Kind::Transport, std::make_shared<const Detail>(std::move(text)));
  }

  Kind kind() const { return kind_; }
  // The carried value of Transport, Authentication and Registry; null otherwise.
  const std::string* transport_text() const { return detail_ ? std::get_if<std::string>(detail_.get()) : nullptr; }
  const crypto::session::SessionAuthenticationError* authentication() const {
    return detail_ ? std::get_if<crypto::session::SessionAuthenticationError>(detail_.get()) : nullptr;
  }
  const crypto::session::SessionRegistryError* registry() const {
    return detail_ ? std::get_if<crypto::session::SessionRegistryError>(detail_.get()) : nullptr;
  }

  friend bool operator==(const PeerSessionError& a, const PeerSessionError& b) {
    if (a.kind_ != b.kind_) return false;
    if (!a.detail_ || !b.detail_) return a.detail_ == b.detail_;
    return *a.detail_ == *b.detail_;
  }

 private:
  using Detail = std::variant<std::string, crypto::session::SessionAuthenticationError,
                              crypto::session::SessionRegistryError>;
  PeerSessionError(Kind kind, std::shared_ptr<const Detail> detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::shared_ptr<const Detail> detail_;
};

std::string to_string(const PeerSessionError& error);

}  // namespace relay_lib::transport::peer_authentication
