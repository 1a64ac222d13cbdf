/*
 * Adapts the gateway service to the callable that the controller starts for each run, unpacking a
 * ServiceRun into the service's arguments and binding the attached service that takes over later.
 */
#include "controller/service_seam.hpp"

#include <utility>

#include "service/attached/run.hpp"

namespace mesh_vpn::controller {

std::function<platform::runtime::Task<VpnResult<void>>(ServiceRun run)> gateway_service(
    service::run::AttachedService attached, service::run::ServiceStartSeams seams) {
  // The callable serves many runs, so the run's own parts are moved out while the captured service
  // and seams are passed on unmoved and remain for the next run.
  return [attached = std::move(attached), seams = std::move(seams)](ServiceRun run) {
    return service::run::run_gateway_service(std::move(run.config), std::move(run.token),
                                             std::move(run.status), std::move(run.home), attached, seams);
  };
}

std::function<platform::runtime::Task<VpnResult<void>>(ServiceRun run)> vpn_service() {
  return gateway_service([](service::PreparedService prepared, platform::runtime::CancellationToken token,
                            std::shared_ptr<telemetry::Telemetry> telemetry,
                            std::shared_ptr<userspace_gateway::UserSpaceGatewayDevice> device) {
    return service::attached::run_attached_service(std::move(prepared), std::move(token), std::move(telemetry),
                                                   std::move(device));
  });
}

}  // namespace mesh_vpn::controller
