/*
 * Puts setup errors into words and wraps those words in a VpnError for callers outside the setup
 * code, such as policy detection.
 */
#include "mesh_vpn/home_setup/error.hpp"

namespace mesh_vpn::home_setup {

std::string to_string(const HomeSetupError& error) {
  using Kind = HomeSetupError::Kind;
  // There is no default case, so a compiler with switch warnings on can point out a new kind that
  // has no sentence. The return after the switch covers a value outside the list.
  switch (error.kind()) {
    case Kind::Inventory:
      return "network inventory failed: " + error.text();
    case Kind::TooManyInterfaces:
      return "too many physical network interfaces were discovered";
    case Kind::AddressBound:
      return "network interface inventory exceeded its address bound";
    case Kind::NetworkBound:
      return "network interface inventory exceeded its connected-network bound";
    case Kind::ResolverBound:
      return "resolver inventory exceeded its bound";
    case Kind::InterfaceUnavailable:
      return "the selected interface is absent or no longer eligible";
    case Kind::IdentityChanged:
      return "the selected interface identity changed";
    case Kind::NetworksChanged:
      return "the selected interface connected networks changed";
    case Kind::NetworksPending:
      return "the selected interface has not yet connected every approved network";
    case Kind::LoopbackConsentRequired:
      return "loopback resolver use requires explicit consent";
    case Kind::ResolverUdpUnanswered:
      return "the home DNS resolver did not answer over UDP";
    case Kind::ZeroProbeTimeout:
      return "resolver probe timeout must be nonzero";
    case Kind::Policy:
      // Policy and Inventory are the kinds whose message carries the error's own text; the others
      // are fixed sentences.
      return "Home policy is invalid: " + error.text();
  }
  return "network inventory failed";
}

// The kind survives only as wording, so code that must branch on it has to do so before this call.
VpnError review_error(const HomeSetupError& error) {
  return VpnError::config("Home network setup failed: " + to_string(error));
}

}  // namespace mesh_vpn::home_setup
