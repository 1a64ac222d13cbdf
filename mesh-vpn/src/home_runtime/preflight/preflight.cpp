/*
 * Runs the network preflight against cancellation and gives its findings to the gateway admission.
 * An inner coroutine prepares the network and turns the fallback addresses into socket addresses;
 * the public one races it with the token. Installing is a separate step for the caller, taken once
 * a preflight result exists.
 */
#include "home_runtime/preflight/preflight.hpp"

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"

namespace mesh_vpn::home_runtime::preflight {

namespace rt = platform::runtime;

namespace preflight_detail {

// The policy and the status pointer are taken by value so that they live in this coroutine's
// frame, since prepare holds references to both while suspended. The machine is a reference and
// must outlive the task.
rt::Task<VpnResult<HomeHostPreflight>> run(home::HostHomePolicy policy, std::shared_ptr<telemetry::Telemetry> status,
                                           network::PreflightNetwork& machine) {
  auto preparing = network::prepare(policy, *status, machine);
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  HomeHostPreflight result{std::move(prepared->snapshot), prepared->transport, {}};
  // Reads the snapshot from the result, because the one in prepared has been moved from.
  for (const auto& address : network::host_fallback_resolvers(policy, result.snapshot)) {
    result.fallback_resolvers.push_back(platform::net::SocketAddr{address, home_setup::DNS_PORT});
  }
  co_return result;
}

}  // namespace preflight_detail

rt::Task<VpnResult<std::optional<HomeHostPreflight>>> prepare_home_host(home::HostHomePolicy policy,
                                                                        std::shared_ptr<telemetry::Telemetry> status,
                                                                        rt::CancellationToken token,
                                                                        network::PreflightNetwork& network) {
  auto cancelled = token.cancelled();
  auto running = preflight_detail::run(std::move(policy), std::move(status), network);
  auto racing = rt::select(std::move(cancelled), std::move(running));
  auto outcome = co_await std::move(racing);
  // Index 0 is the token. An empty optional keeps a cancelled run apart from a failed one, which
  // returns an error.
  if (outcome.index() == 0) co_return std::nullopt;
  auto& prepared = std::get<1>(outcome);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  std::optional<HomeHostPreflight> result(std::move(*prepared));
  co_return result;
}

rt::Task<void> install(admission::GatewayAdmission& admission, const home::HostHomePolicy& policy,
                       const HomeHostPreflight& preflight) {
  {
    // The block ends this write access before the next one is requested, so the two are never held
    // together.
    auto resolvers = co_await admission.home().fallback_resolvers.write();
    *resolvers = std::make_shared<const std::vector<platform::net::SocketAddr>>(preflight.fallback_resolvers);
  }
  // Both cases assign: UdpOnly stores the strict resolver, while UdpAndTcp stores nullopt and so
  // clears a value left from before.
  auto transport = co_await admission.home().resolver_transport.write();
  *transport = preflight.transport == home::HomeResolverTransport::UdpOnly
                   ? std::optional<platform::net::SocketAddr>(policy.strict_resolver)
                   : std::nullopt;
}

}  // namespace mesh_vpn::home_runtime::preflight
