#pragma once
// A real user-space gateway device for the attached service's tests, whose Home paths are a
// real forwarder registry unless a test gives other paths.

#include <memory>
#include <vector>

#include "../home_budget/budget_fixtures.hpp"
#include "admission/gateway_admission.hpp"
#include "platform/runtime/cancellation.hpp"
#include "service/adapters/forwarder_paths.hpp"
#include "userspace_gateway/device.hpp"
#include "userspace_gateway/home_forwarder/forwarders.hpp"

namespace mesh_vpn::service::attached::testing {

struct GatewayRig {
  platform::runtime::CancellationToken cancel;
  userspace_gateway::home_budget::GatewayResourceBudget budget =
      userspace_gateway::home_budget::testing::service_budget(8 *
                                                              userspace_gateway::home_budget::testing::GIB);
  std::shared_ptr<userspace_gateway::home_forwarder::HomeGatewayForwarders> forwarders =
      std::make_shared<userspace_gateway::home_forwarder::HomeGatewayForwarders>(1500, budget, cancel);
  std::shared_ptr<userspace_gateway::UserSpaceGatewayDevice> device;

  // Starts the device (inside a runtime); `paths` null: the registry's own. Without IPv6
  // egress the gateway answers AAAA questions itself, with no resolver behind it.
  VpnResult<void> start(std::shared_ptr<admission::GatewayAdmission> admission,
                        std::shared_ptr<userspace_gateway::HomeForwarderPaths> paths = nullptr,
                        bool ipv6 = true) {
    if (!paths) paths = std::make_shared<adapters::ForwarderPaths>(forwarders);
    userspace_gateway::GatewayDeviceOptions options{
        .mtu = 1500,
        .capacity = userspace_gateway::TcpCapacity{.ceiling = 128},
        .dns_servers = std::make_shared<const std::vector<platform::net::IpAddr>>(),
        .admission = std::move(admission),
        .home_forwarders = std::move(paths),
        .cancellation = cancel,
        .ipv6_probe = ipv6 ? +[] { return true; } : +[] { return false; },
    };
    auto started = userspace_gateway::UserSpaceGatewayDevice::start(std::move(options));
    if (!started) return std::unexpected(std::move(started.error()));
    device = std::move(*started);
    return {};
  }
  ~GatewayRig() { cancel.cancel(); }
};

}  // namespace mesh_vpn::service::attached::testing
