#pragma once
// The Home host's network preflight as the service start runs it: raced against the
// service's cancellation, and on success the resolvers it found handed to Home DNS through
// the gateway admission's Home state.

#include <memory>

#include "home_runtime/preflight/preflight.hpp"
#include "admission/gateway_admission.hpp"
#include "platform/runtime/cancellation.hpp"

namespace mesh_vpn::service {

// Success also when cancelled first, with nothing stored.
platform::runtime::Task<VpnResult<void>> run_home_host(platform::runtime::CancellationToken cancel,
                                                       std::shared_ptr<telemetry::Telemetry> telemetry,
                                                       home_runtime::preflight::network::PreflightNetwork& network,
                                                       mesh_vpn::home::HostHomePolicy policy,
                                                       std::shared_ptr<admission::GatewayAdmission> admission);

}  // namespace mesh_vpn::service
