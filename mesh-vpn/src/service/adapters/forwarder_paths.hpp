#pragma once
// The Home forwarder registry as the gateway device's Home paths: a device's Home packet goes
// into its lease's stack, and what every lease stack emits comes out of the registry's one
// egress queue. The registry stays reachable, so the service can prepare, retire and shut
// down the forwarders behind the device it was given.

#include <cstdint>
#include <memory>
#include <vector>

#include "userspace_gateway/device.hpp"
#include "userspace_gateway/home_forwarder/forwarders.hpp"

namespace mesh_vpn::service::adapters {

class ForwarderPaths final : public userspace_gateway::HomeForwarderPaths {
 public:
  explicit ForwarderPaths(
      std::shared_ptr<userspace_gateway::home_forwarder::HomeGatewayForwarders> forwarders)
      : forwarders_(std::move(forwarders)) {}

  platform::runtime::Task<VpnResult<void>> send(home_authorization::HomeAuthorizationHandle authorization,
                                                std::vector<std::uint8_t> packet) override;
  platform::runtime::Task<VpnResult<Egress>> receive() override;

  const std::shared_ptr<userspace_gateway::home_forwarder::HomeGatewayForwarders>& registry() const {
    return forwarders_;
  }

 private:
  std::shared_ptr<userspace_gateway::home_forwarder::HomeGatewayForwarders> forwarders_;
};

// The registry behind a device's Home paths, when they are the registry's; null otherwise.
std::shared_ptr<userspace_gateway::home_forwarder::HomeGatewayForwarders> forwarder_registry(
    const std::shared_ptr<userspace_gateway::HomeForwarderPaths>& paths);

}  // namespace mesh_vpn::service::adapters
