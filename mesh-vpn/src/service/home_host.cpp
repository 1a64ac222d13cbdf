/*
 * Runs the Home preflight once and installs its result in the admission state. A failed preflight
 * returns its error, and a cancellation seen before the install leaves that state untouched.
 */
#include "service/home_host.hpp"

#include <utility>

namespace mesh_vpn::service {

namespace rt = platform::runtime;

rt::Task<VpnResult<void>> run_home_host(rt::CancellationToken cancel, std::shared_ptr<telemetry::Telemetry> telemetry,
                                        home_runtime::preflight::network::PreflightNetwork& network,
                                        mesh_vpn::home::HostHomePolicy policy,
                                        std::shared_ptr<admission::GatewayAdmission> admission) {
  // A cancelled service runs no check at all.
  if (cancel.is_cancelled()) co_return VpnResult<void>();
  auto preparing = home_runtime::preflight::prepare_home_host(policy, std::move(telemetry), cancel, network);
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  // The preflight can succeed with an empty result, which leaves nothing to install. Cancellation
  // is checked again because it may have come during the preflight.
  if (!*prepared || cancel.is_cancelled()) co_return VpnResult<void>();
  auto installing = home_runtime::preflight::install(*admission, policy, **prepared);
  co_await std::move(installing);
  co_return VpnResult<void>();
}

}  // namespace mesh_vpn::service
