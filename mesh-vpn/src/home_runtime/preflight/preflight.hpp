#pragma once
// The Home host preflight, run once at the start of every service run before any device is
// admitted: the home network the host was set up for must be there and its resolver must
// answer. It ends with the facts the run needs, or with the error shown to the owner.

#include <optional>
#include <vector>

#include "admission/gateway_admission.hpp"
#include "home_runtime/preflight/network.hpp"
#include "platform/runtime/cancellation.hpp"

namespace mesh_vpn::home_runtime::preflight {

struct HomeHostPreflight {
  home_setup::HomeNetworkSnapshot snapshot;
  home::HomeResolverTransport transport = home::HomeResolverTransport::UdpOnly;
  std::vector<platform::net::SocketAddr> fallback_resolvers;  // port 53 each
};

// None when the token was cancelled first.
platform::runtime::Task<VpnResult<std::optional<HomeHostPreflight>>> prepare_home_host(
    home::HostHomePolicy policy, std::shared_ptr<telemetry::Telemetry> status,
    platform::runtime::CancellationToken token, network::PreflightNetwork& network);

// Hands the fallback resolvers and a UDP-only home resolver to the admission's Home state,
// which derives admitted policies from them.
platform::runtime::Task<void> install(admission::GatewayAdmission& admission, const home::HostHomePolicy& policy,
                                      const HomeHostPreflight& preflight);

}  // namespace mesh_vpn::home_runtime::preflight
