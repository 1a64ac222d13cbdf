#pragma once
// The attached service: runs one started VPN service until it is cancelled or one of its
// workers ends. It checks that the role and the packet device fit together, starts every
// long-running task of the service in one worker set, publishes the running status, and at
// the end stops the workers, retires the Home leases and forwarders and shuts the mesh pool
// down.

#include <memory>
#include <string_view>

#include "mesh_vpn/error.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/task.hpp"
#include "service/prepared.hpp"
#include "telemetry/telemetry.hpp"
#include "userspace_gateway/device.hpp"

namespace mesh_vpn::home_setup {
class SharedHomeInventory;
}

namespace mesh_vpn::service::attached {

inline constexpr std::string_view HOME_ROUTES_TEXT = "Home routes require the current OS network environment";
inline constexpr std::string_view NO_DEVICE_TEXT = "Only Home clients can run without a packet device";
inline constexpr std::string_view NO_GATEWAY_IDENTITY_TEXT = "client gateway identity is missing";
inline constexpr std::string_view NO_CLIENT_AUTHORIZATION_TEXT = "Home client authorization is unavailable";
inline constexpr std::string_view HOST_RUNNING_TEXT = "VPN host running";
inline constexpr std::string_view CLIENT_RUNNING_TEXT = "Connected";
inline constexpr std::string_view ON_HOME_NETWORK_TEXT =
    "On your home network. Home access isn't needed here, and file sharing stays on.";

// Returns once every worker has ended and the mesh pool is shut down. A start-up error after
// the role check aborts the workers already started (no graceful wait, no Home retirement)
// and shuts the pool down. `device` is null when the service runs without a packet device.
// `inventory` is where Home admission checks the home network; null: the process's.
platform::runtime::Task<VpnResult<void>> run_attached_service(
    PreparedService prepared, platform::runtime::CancellationToken service,
    std::shared_ptr<telemetry::Telemetry> telemetry,
    std::shared_ptr<userspace_gateway::UserSpaceGatewayDevice> device,
    home_setup::SharedHomeInventory* inventory = nullptr);

}  // namespace mesh_vpn::service::attached
