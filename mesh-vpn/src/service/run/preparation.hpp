#pragma once
// The completion of the service preparation once the mesh pool is up: the client role's Home
// admission, the settled relay attachment (the engine retries its relays at once), the
// policy set and the service's own tunnel addresses, as the prepared service.

#include <memory>

#include "admission/gateway_admission.hpp"
#include "mesh/payloads.hpp"
#include "mesh/pool.hpp"
#include "mesh_vpn/config.hpp"
#include "mesh_vpn/error.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/task.hpp"
#include "service/prepared.hpp"
#include "telemetry/telemetry.hpp"

namespace mesh_vpn::service::run {

// Management stays unset (this platform refuses a management section) and so does the
// sharing link (the host's sharing lanes stay unbound); the host reporter and the Home host
// runtime are the service start's to set.
platform::runtime::Task<VpnResult<PreparedService>> finish_service_preparation(
    config::AppConfig config, std::shared_ptr<mesh::MeshPool> pool, mesh::IncomingPayloads incoming,
    platform::runtime::CancellationToken cancellation, std::shared_ptr<telemetry::Telemetry> telemetry,
    std::shared_ptr<admission::GatewayAdmission> admission);

}  // namespace mesh_vpn::service::run
