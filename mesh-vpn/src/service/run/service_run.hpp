#pragma once
// The VPN service's run on the home host: identity, role and configuration checks, the mesh
// pool, the completed preparation, the user-space gateway, then the attached service until
// the service ends. Once the pool exists, every failure of these steps shuts it down before
// the error is returned; the attached service shuts it down itself.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "admission/gateway_admission.hpp"
#include "home_runtime/runtime.hpp"
#include "mesh/pool.hpp"
#include "mesh_vpn/config.hpp"
#include "mesh_vpn/error.hpp"
#include "platform/net/ip.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/task.hpp"
#include "relay_lib/config/network_config.hpp"
#include "relay_lib/crypto/keys.hpp"
#include "service/prepared.hpp"
#include "service/run/gateway_device.hpp"
#include "telemetry/telemetry.hpp"

namespace mesh_vpn::service::run {

inline constexpr std::string_view LOG_TARGET = "mesh_vpn::service";

// The attached service: runs the worker set on the prepared service and the gateway device
// until the service ends, then shuts the pool down. The device's Home paths lead to the Home
// forwarder registry.
using AttachedService = std::function<platform::runtime::Task<VpnResult<void>>(
    PreparedService, platform::runtime::CancellationToken, std::shared_ptr<telemetry::Telemetry>,
    std::shared_ptr<userspace_gateway::UserSpaceGatewayDevice>)>;

// What the machine and the relay network give the run; the real ones unless a test gives
// others.
struct ServiceHost {
  GatewayHost gateway = {};
  // Changes the relay-network configuration after the client adjustments (test relays).
  std::function<void(relay_lib::config::NetworkConfig&)> adjust_network_for_tests = nullptr;
};

struct GatewayServiceStart {
  config::AppConfig config;
  std::vector<std::string> seed_relays;
  std::vector<platform::net::IpAddr> dns_servers;
  platform::runtime::CancellationToken cancellation;
  std::shared_ptr<telemetry::Telemetry> telemetry;
  std::shared_ptr<admission::GatewayAdmission> admission;
  std::shared_ptr<home_runtime::HomeHostRuntime> home_runtime = nullptr;
};

// Success when the attached service ends normally; otherwise the first error, unchanged. The
// identity key is loaded first, once: with a Home host runtime, under the rule that keeps the
// key its state files and its running identity know (a refusal names the key and each file);
// without one, made when missing.
platform::runtime::Task<VpnResult<void>> run_userspace_gateway_with_dns_and_admission(
    GatewayServiceStart start, AttachedService attached, ServiceHost host = {});

// The nested steps, in the order the run takes them.

// Validation, "Loading identity", the identity of the run's key, "Connecting to seed relays",
// the mesh pool and the completed preparation (the pool shut down when the completion fails).
platform::runtime::Task<VpnResult<PreparedService>> prepare_service_with_gateway_admission(
    const GatewayServiceStart& start, const ServiceHost& host, std::shared_ptr<const relay_lib::crypto::SigningKey> key);

// The gateway role only, then the preparation, whose tunnel addresses must be the gateway's.
platform::runtime::Task<VpnResult<PreparedService>> prepare_userspace_gateway(
    const GatewayServiceStart& start, const ServiceHost& host, std::shared_ptr<const relay_lib::crypto::SigningKey> key);

// Kernel forwarding is refused (after the pool's shutdown); user space serves the gateway.
platform::runtime::Task<VpnResult<void>> run_forwarding(PreparedService prepared,
                                                        const GatewayServiceStart& start,
                                                        AttachedService attached, const ServiceHost& host);

// "Starting VPN userspace host", the gateway device (the pool shut down when it does not
// start), then the attached service.
platform::runtime::Task<VpnResult<void>> serve_userspace_gateway(PreparedService prepared,
                                                                 const GatewayServiceStart& start,
                                                                 AttachedService attached,
                                                                 const ServiceHost& host);

}  // namespace mesh_vpn::service::run
