/*
 * Completes a prepared service on a mesh pool that is already running. The pool and its incoming
 * payloads are wrapped in adapters for the admission step, whose result supplies the final
 * configuration, the policy and the tunnel addresses. An admission error is returned without
 * touching the pool, so stopping the pool is left to the caller.
 */
#include "service/run/preparation.hpp"

#include <utility>

#include "service/adapters/pool_adapters.hpp"
#include "service/home/client_admission.hpp"

namespace mesh_vpn::service::run {

platform::runtime::Task<VpnResult<PreparedService>> finish_service_preparation(
    config::AppConfig config, std::shared_ptr<mesh::MeshPool> pool, mesh::IncomingPayloads incoming,
    platform::runtime::CancellationToken cancellation, std::shared_ptr<telemetry::Telemetry> telemetry,
    std::shared_ptr<admission::GatewayAdmission> admission) {
  adapters::PoolClientMesh mesh(pool);
  // Packet data that arrives before the client is admitted has no lease to go to.
  adapters::PoolControlLane control(incoming);
  // These locals live in the coroutine frame, so they outlast the admission task that is awaited
  // below.
  home::SharingAdvertisement advertisement;
  auto admitting = home::prepare_service_admission(std::move(config), advertisement, mesh, control,
                                                   std::move(cancellation), *telemetry);
  auto admitted = co_await std::move(admitting);
  if (!admitted) co_return std::unexpected(std::move(admitted.error()));

  // The policy is built from the admitted configuration, so this must come before that
  // configuration is moved into the result.
  PolicySet policy = PolicySet::from_config(admitted->config, std::move(admission));
  if (admitted->authorization) policy = policy.with_home_authorization(admitted->authorization->handle);
  PreparedService prepared{
      .config = std::move(admitted->config),
      .mesh_pool = std::move(pool),
      .incoming = std::move(incoming),
      .policy = std::make_shared<const PolicySet>(std::move(policy)),
      .tunnel = TunnelAddresses{admitted->tunnel_ipv4, admitted->tunnel_ipv6},
  };
  co_return prepared;
}

}  // namespace mesh_vpn::service::run
