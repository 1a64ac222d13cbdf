#pragma once
// The errors of home-network inspection and of the checks of the host's Home policy against
// the live machine. Detection hands them on to the owner as configuration errors.

#include <cstdint>
#include <string>

#include "mesh_vpn/error.hpp"

namespace mesh_vpn::home_setup {

class HomeSetupError {
 public:
  enum class Kind : std::uint8_t {
    Inventory,  // with the text of the system error
    TooManyInterfaces,
    AddressBound,
    NetworkBound,
    ResolverBound,
    InterfaceUnavailable,
    IdentityChanged,
    NetworksChanged,
    NetworksPending,
    LoopbackConsentRequired,
    ResolverUdpUnanswered,
    ZeroProbeTimeout,
    Policy,  // with the display text of the policy error
  };

  explicit HomeSetupError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}
  static HomeSetupError inventory(std::string text) { return HomeSetupError(Kind::Inventory, std::move(text)); }
  static HomeSetupError policy(const VpnError& error) { return HomeSetupError(Kind::Policy, to_string(error)); }

  Kind kind() const { return kind_; }
  // The detail of Inventory and Policy; empty for the others.
  const std::string& text() const { return text_; }

  friend bool operator==(const HomeSetupError&, const HomeSetupError&) = default;

 private:
  Kind kind_;
  std::string text_;
};

// "network inventory failed: <text>", "the selected interface identity changed", ...
std::string to_string(const HomeSetupError& error);

// VpnError::Config "Home network setup failed: " followed by the error's text.
VpnError review_error(const HomeSetupError& error);

}  // namespace mesh_vpn::home_setup
