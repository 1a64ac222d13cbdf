#pragma once
// The network half of the Home host preflight: the home network is inspected and the stored
// policy revalidated against it, approved networks that are not connected yet are waited for
// (up to 60 s, following interface change notices), the home resolver is probed, and the
// host's fallback resolvers are worked out. What it asks of the machine goes through
// PreflightNetwork, so tests drive every road with their own interfaces and resolver.

#include <expected>
#include <memory>
#include <vector>

#include "mesh_vpn/error.hpp"
#include "mesh_vpn/home/host_policy.hpp"
#include "mesh_vpn/home_setup/error.hpp"
#include "mesh_vpn/home_setup/inventory.hpp"
#include "mesh_vpn/home_setup/inventory_state.hpp"
#include "mesh_vpn/home_types.hpp"
#include "home_setup/resolver_probe.hpp"
#include "platform/clock.hpp"
#include "platform/net/ip.hpp"
#include "platform/runtime/task.hpp"
#include "telemetry/telemetry.hpp"

namespace mesh_vpn::home_runtime::preflight::network {

inline constexpr std::string_view LOG_TARGET = "mesh_vpn::home_runtime::preflight::network";
inline constexpr platform::Duration SETTLE_WAIT = std::chrono::seconds(60);
inline constexpr platform::Duration PROBE_TIME_LIMIT = std::chrono::seconds(5);
inline constexpr platform::Duration PROBE_BUDGET = std::chrono::seconds(30);
inline constexpr std::string_view CHECKING_TEXT = "Checking the home network and resolver";
inline constexpr std::string_view WAITING_TEXT = "Waiting for the approved home networks to connect";
inline constexpr std::string_view NOT_SETTLED_TEXT =
    "The approved home networks did not all connect in time; review the home network";
inline constexpr std::string_view PROBE_BUDGET_TEXT = "Home network checks exceeded their time budget";

using home_setup::HomeSetupError;

// Notices that the interfaces changed; each completion says only "look again".
class InterfaceChanges {
 public:
  virtual ~InterfaceChanges() = default;
  virtual platform::runtime::Task<std::expected<void, HomeSetupError>> changed() = 0;
};

class PreflightNetwork {
 public:
  virtual ~PreflightNetwork() = default;
  // A full snapshot of the interfaces and resolvers.
  virtual platform::runtime::Task<std::expected<home_setup::HomeNetworkSnapshot, HomeSetupError>> inspect() = 0;
  // The interface candidates, inspected again only after a reported change.
  virtual platform::runtime::Task<std::expected<home_setup::SharedCandidates, HomeSetupError>> candidates() = 0;
  virtual std::expected<std::unique_ptr<InterfaceChanges>, HomeSetupError> subscribe_changes() = 0;
  virtual platform::runtime::Task<std::expected<home_setup::HomeResolverProbe, HomeSetupError>> probe(
      home::HostHomePolicy policy, platform::Duration time_limit) = 0;
};

// This machine's: the shared inventory, the kernel's change notices and the real probe. The
// inventory must outlive it.
std::unique_ptr<PreflightNetwork> system_network(home_setup::SharedHomeInventory& inventory);

// VpnError::Config "Home network needs review: " and the setup error's text.
VpnError review(const HomeSetupError& error);

// The snapshot's resolver suggestions that are not loopback ones, and the policy's strict
// resolver: IPv4 before IPv6, by address bytes, without duplicates.
std::vector<platform::net::IpAddr> host_fallback_resolvers(const home::HostHomePolicy& policy,
                                                           const home_setup::HomeNetworkSnapshot& snapshot);

// Waits, after NetworksPending, until the approved networks are connected: success, another
// setup error as its review, or the 60-second failure.
platform::runtime::Task<VpnResult<void>> await_settled_networks(const home::HostHomePolicy& policy,
                                                                telemetry::Telemetry& status,
                                                                PreflightNetwork& network);

struct Prepared {
  home_setup::HomeNetworkSnapshot snapshot;  // taken after the probe, revalidated
  home::HomeResolverTransport transport = home::HomeResolverTransport::UdpOnly;
};

platform::runtime::Task<VpnResult<Prepared>> prepare(const home::HostHomePolicy& policy, telemetry::Telemetry& status,
                                                     PreflightNetwork& network);

}  // namespace mesh_vpn::home_runtime::preflight::network
