#include "service/attached/device.hpp"

#include "service/adapters/forwarder_device.hpp"
#include "service/adapters/forwarder_paths.hpp"

namespace mesh_vpn::service::attached {

HomeClientDevice::HomeClientDevice(std::shared_ptr<userspace_gateway::UserSpaceGatewayDevice> device,
                                   std::shared_ptr<admission::GatewayAdmission> admission,
                                   std::optional<home_authorization::HomeAuthorizationHandle> authorization)
    : device_(std::move(device)),
      forwarders_(adapters::forwarder_registry(device_->home_forwarders())),
      authorization_(std::move(authorization)) {
  if (forwarders_ && admission) {
    leases_ = std::make_shared<adapters::ForwarderPacketDevice>(forwarders_, std::move(admission));
  }
}

platform::runtime::Task<VpnResult<userspace_gateway::UserSpaceGatewayDevice::DevicePacket>>
HomeClientDevice::receive_packet() {
  using DevicePacket = userspace_gateway::UserSpaceGatewayDevice::DevicePacket;
  if (!authorization_) {
    auto receiving = device_->receive_packet();
    co_return co_await std::move(receiving);
  }
  auto next = device_->next_packet();
  auto packet = co_await std::move(next);
  if (!packet) co_return std::unexpected(std::move(packet.error()));
  co_return DevicePacket{std::move(*packet), authorization_};
}

platform::runtime::Task<VpnResult<void>> HomeClientDevice::send(
    home_authorization::HomeAuthorizationHandle authorization, std::vector<std::uint8_t> packet) {
  if (authorization_) {
    auto sending = device_->send_validated_home(std::move(authorization), std::move(packet));
    co_return co_await std::move(sending);
  }
  auto sending = device_->send_home(std::move(authorization), std::move(packet));
  co_return co_await std::move(sending);
}

platform::runtime::Task<VpnResult<void>> HomeClientDevice::send(std::vector<std::uint8_t> packet) {
  auto sending = device_->send(std::move(packet));
  co_return co_await std::move(sending);
}

platform::runtime::Task<VpnResult<void>> HomeClientDevice::prepare_home(admission::ClientLeaseHandle lease) {
  if (!leases_)
    co_return std::unexpected(
        userspace_gateway::home_forwarder::HomeGatewayForwarders::forwarder_state_unavailable());
  auto preparing = leases_->prepare_home(std::move(lease));
  co_return co_await std::move(preparing);
}

platform::runtime::Task<VpnResult<void>> HomeClientDevice::retire_home(admission::ClientLeaseHandle lease) {
  if (!leases_)
    co_return std::unexpected(
        userspace_gateway::home_forwarder::HomeGatewayForwarders::forwarder_state_unavailable());
  auto retiring = leases_->retire_home(std::move(lease));
  co_return co_await std::move(retiring);
}

platform::runtime::Task<VpnResult<void>> HomeClientDevice::shutdown_forwarders() {
  if (!forwarders_) co_return VpnResult<void>();
  auto stopping = forwarders_->shutdown();
  co_return co_await std::move(stopping);
}

}  // namespace mesh_vpn::service::attached
