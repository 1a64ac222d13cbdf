#pragma once
// The VPN service the program installs in the controller: each run of the controller is one
// gateway run of the service, handed on to the attached service once the gateway device is up.

#include "controller/controller.hpp"
#include "service/run/service_start.hpp"

namespace mesh_vpn::controller {

std::function<platform::runtime::Task<VpnResult<void>>(ServiceRun run)> gateway_service(
    service::run::AttachedService attached, service::run::ServiceStartSeams seams = {});

}  // namespace mesh_vpn::controller
