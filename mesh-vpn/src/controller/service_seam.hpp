#pragma once
// The VPN service the program installs in the controller: each run of the controller is one
// gateway run of the service, handed on to the attached service once the gateway device is up.

#include "controller/controller.hpp"
#include "service/run/service_start.hpp"

namespace mesh_vpn::controller {

std::function<platform::runtime::Task<VpnResult<void>>(ServiceRun run)> gateway_service(
    service::run::AttachedService attached, service::run::ServiceStartSeams seams = {});

// The service the program installs: the gateway run with the attached service and its workers.
std::function<platform::runtime::Task<VpnResult<void>>(ServiceRun run)> vpn_service();

}  // namespace mesh_vpn::controller
