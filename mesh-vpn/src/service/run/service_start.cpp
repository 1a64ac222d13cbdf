/*
 * Decides whether a Home host run may start and gathers what it needs. The cheap checks on seeds
 * and configuration come first, then the preflight of the home network, whose findings are
 * installed into the admission before the user-space gateway is started with it. An error ends the
 * run with that error, whereas cancellation before the gateway starts ends it with success.
 */
#include "service/run/service_start.hpp"

#include <optional>
#include <utility>

#include "home_runtime/preflight/preflight.hpp"
#include "mesh_vpn/home_setup/inventory_state.hpp"
#include "mesh_vpn/seed_relays.hpp"

namespace mesh_vpn::service::run {

// The runtime must not be null: it is used without a check for the configuration, the pairing and
// the password access.
platform::runtime::Task<VpnResult<void>> run_gateway_service(
    config::AppConfig config, platform::runtime::CancellationToken cancellation,
    std::shared_ptr<telemetry::Telemetry> telemetry,
    std::shared_ptr<home_runtime::HomeHostRuntime> home_runtime, AttachedService attached,
    ServiceStartSeams seams) {
  auto seeds = seams.seed_relays ? seams.seed_relays() : seed_relays::load_embedded_seed_relays();
  if (!seeds) co_return std::unexpected(std::move(seeds.error()));
  auto effective = home_runtime->admission_config(std::move(config));
  if (!effective) co_return std::unexpected(std::move(effective.error()));
  // Validation applies to the configuration the runtime returned, not to the one passed in, as the
  // former is what the run uses.
  if (auto valid = effective->validate(); !valid) co_return std::unexpected(std::move(valid.error()));
  // Refused here before the preflight and the pool exist, so nothing has to be undone.
  if (effective->host_forwarding == config::HostForwarding::Kernel) {
    co_return std::unexpected(
        VpnError::kernel_forwarding(KernelForwardingError{KernelForwardingError::UnsupportedPlatform{}}));
  }
  if (!effective->home_host) {
    co_return std::unexpected(VpnError::config(std::string(home_runtime::NO_HOME_NETWORK_TEXT)));
  }
  const ::mesh_vpn::home::HostHomePolicy policy = *effective->home_host;
  // A Home host is never a plain gateway: it has a Home network.
  auto admission = admission::GatewayAdmission::assemble(*effective, false, home_runtime->pairing(),
                                                         home_runtime->password_access());

  // A run stopped already ends cleanly without checking the home network.
  if (cancellation.is_cancelled()) co_return VpnResult<void>();
  // The local pointer keeps the network alive while the preflight, which is given the bare object,
  // is awaited.
  std::shared_ptr<home_runtime::preflight::network::PreflightNetwork> network = seams.network;
  if (!network) network = home_runtime::preflight::network::system_network(home_setup::home_inventory());
  auto checking = home_runtime::preflight::prepare_home_host(policy, telemetry, cancellation, *network);
  auto checked = co_await std::move(checking);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  // The result has two layers: an error was handled above, and an empty value means the preflight
  // ended without a finding to install, which counts as a clean end.
  if (!*checked || cancellation.is_cancelled()) co_return VpnResult<void>();
  const home_runtime::preflight::HomeHostPreflight& preflight = **checked;
  auto installing = home_runtime::preflight::install(*admission, policy, preflight);
  co_await std::move(installing);

  std::vector<platform::net::IpAddr> dns_servers = effective->dns_servers;
  // The preflight's resolvers are a replacement, never an addition: one configured server means
  // none of them is used. Only the IP is kept, so a resolver on port 53 loses its port here.
  if (dns_servers.empty()) {
    for (const platform::net::SocketAddr& resolver : preflight.fallback_resolvers) {
      dns_servers.push_back(resolver.ip);
    }
  }
  // The moves come last because the steps above still read the configuration, the token and the
  // runtime.
  GatewayServiceStart start{
      .config = std::move(*effective),
      .seed_relays = std::move(*seeds),
      .dns_servers = std::move(dns_servers),
      .cancellation = std::move(cancellation),
      .telemetry = std::move(telemetry),
      .admission = std::move(admission),
      .home_runtime = std::move(home_runtime),
  };
  auto running = run_userspace_gateway_with_dns_and_admission(std::move(start), std::move(attached),
                                                              std::move(seams.host));
  co_return co_await std::move(running);
}

}  // namespace mesh_vpn::service::run
