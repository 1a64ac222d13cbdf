#pragma once
// One gateway run of the service as the backend controller starts it, after "Loading relay
// configuration": the embedded seed relays, the configuration Home devices are admitted with,
// the gateway admission, the Home host preflight (a cancellation during it ends the run
// cleanly), then the run of the user-space gateway with the configured DNS servers or else
// the preflight's resolvers.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "home_runtime/preflight/network.hpp"
#include "home_runtime/runtime.hpp"
#include "mesh_vpn/config.hpp"
#include "mesh_vpn/error.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/task.hpp"
#include "service/run/service_run.hpp"
#include "telemetry/telemetry.hpp"

namespace mesh_vpn::service::run {

// What the run takes from the host and the build; the real ones unless a test gives others.
struct ServiceStartSeams {
  std::function<VpnResult<std::vector<std::string>>()> seed_relays = nullptr;  // none: the embedded ones
  // The home network the preflight inspects; none: this machine's.
  std::shared_ptr<home_runtime::preflight::network::PreflightNetwork> network = nullptr;
  ServiceHost host = {};
};

platform::runtime::Task<VpnResult<void>> run_gateway_service(
    config::AppConfig config, platform::runtime::CancellationToken cancellation,
    std::shared_ptr<telemetry::Telemetry> telemetry,
    std::shared_ptr<home_runtime::HomeHostRuntime> home_runtime, AttachedService attached,
    ServiceStartSeams seams = {});

}  // namespace mesh_vpn::service::run
