#include "service/adapters/forwarder_paths.hpp"

namespace mesh_vpn::service::adapters {

platform::runtime::Task<VpnResult<void>> ForwarderPaths::send(
    home_authorization::HomeAuthorizationHandle authorization, std::vector<std::uint8_t> packet) {
  auto sending = forwarders_->send(std::move(authorization), std::move(packet));
  co_return co_await std::move(sending);
}

platform::runtime::Task<VpnResult<userspace_gateway::HomeForwarderPaths::Egress>> ForwarderPaths::receive() {
  auto receiving = forwarders_->receive();
  auto egress = co_await std::move(receiving);
  if (!egress) co_return std::unexpected(std::move(egress.error()));
  co_return Egress{std::move(egress->packet), std::move(egress->authorization), std::move(egress->credit)};
}

std::shared_ptr<userspace_gateway::home_forwarder::HomeGatewayForwarders> forwarder_registry(
    const std::shared_ptr<userspace_gateway::HomeForwarderPaths>& paths) {
  const auto* forwarder_paths = dynamic_cast<const ForwarderPaths*>(paths.get());
  return forwarder_paths == nullptr ? nullptr : forwarder_paths->registry();
}

}  // namespace mesh_vpn::service::adapters
