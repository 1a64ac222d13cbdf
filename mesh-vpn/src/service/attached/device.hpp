#pragma once
// The service's packet device: the user-space gateway, and beside it the client's own Home
// authorization when there is one. The pumps read the gateway's packets through it, the
// deliveries write into it, and Home admission and retirement prepare and retire lease
// forwarders through the gateway's forwarder registry.

#include <memory>
#include <optional>
#include <vector>

#include "admission/gateway_admission.hpp"
#include "home_authorization/authorization.hpp"
#include "service/classic/delivery.hpp"
#include "service/home/admission.hpp"
#include "service/inbound/home_delivery.hpp"
#include "service/sender/feeder.hpp"
#include "userspace_gateway/device.hpp"
#include "userspace_gateway/home_forwarder/forwarders.hpp"

namespace mesh_vpn::service::attached {

class HomeClientDevice final : public sender::OutboundSource,
                               public home::HomePacketDevice,
                               public inbound::HomePacketSink,
                               public classic::GatewayPacketSink {
 public:
  // `admission` is the gateway's (null in the client role); `authorization` the client's own.
  HomeClientDevice(std::shared_ptr<userspace_gateway::UserSpaceGatewayDevice> device,
                   std::shared_ptr<admission::GatewayAdmission> admission,
                   std::optional<home_authorization::HomeAuthorizationHandle> authorization);

  // With its own authorization every gateway packet carries a copy of it; without, the
  // Home forwarders' egress and the shared gateway both feed it.
  platform::runtime::Task<VpnResult<userspace_gateway::UserSpaceGatewayDevice::DevicePacket>> receive_packet()
      override;

  // A validated Home packet: on a client into its own gateway, on the host into the
  // lease's forwarder stack; either only while the authorization stays live.
  platform::runtime::Task<VpnResult<void>> send(home_authorization::HomeAuthorizationHandle authorization,
                                                std::vector<std::uint8_t> packet) override;
  // A plain gateway's authorised packet into the shared stack.
  platform::runtime::Task<VpnResult<void>> send(std::vector<std::uint8_t> packet) override;

  platform::runtime::Task<VpnResult<void>> prepare_home(admission::ClientLeaseHandle lease) override;
  platform::runtime::Task<VpnResult<void>> retire_home(admission::ClientLeaseHandle lease) override;

  // Stops every Home forwarder; success when the device has no forwarder registry.
  platform::runtime::Task<VpnResult<void>> shutdown_forwarders();

  const std::shared_ptr<userspace_gateway::home_forwarder::HomeGatewayForwarders>& forwarders() const {
    return forwarders_;
  }

 private:
  std::shared_ptr<userspace_gateway::UserSpaceGatewayDevice> device_;
  std::shared_ptr<userspace_gateway::home_forwarder::HomeGatewayForwarders> forwarders_;  // may be null
  std::shared_ptr<home::HomePacketDevice> leases_;  // null without a registry or an admission
  std::optional<home_authorization::HomeAuthorizationHandle> authorization_;
};

}  // namespace mesh_vpn::service::attached
