#include "service/inbound/pool_adapters.hpp"

#include <utility>

namespace mesh_vpn::service::inbound {

namespace rt = platform::runtime;

namespace pool_adapters_detail {

class PoolHomeAdmissionMesh final : public home::HomeAdmissionMesh {
 public:
  explicit PoolHomeAdmissionMesh(std::shared_ptr<mesh::MeshPool> pool) : pool_(std::move(pool)) {}

  VpnResult<void> bind_home_endpoint(std::string_view identity,
                                     const home_authorization::AuthenticatedEndpoint& endpoint) const override {
    auto bound = pool_->bind_home_endpoint(identity, endpoint);
    if (!bound) return std::unexpected(std::move(bound.error()));
    return {};
  }
  VpnResult<void> validate_home_endpoint(std::string_view identity,
                                         const home_authorization::AuthenticatedEndpoint& endpoint) const override {
    return pool_->validate_home_endpoint(identity, endpoint);
  }
  VpnResult<void> invalidate_peer_session(std::string_view identity) const override {
    return pool_->invalidate_peer_session(identity);
  }
  rt::Task<VpnResult<void>> send_control(std::string identity, std::vector<std::uint8_t> payload) const override {
    auto sending = pool_->send_control(std::move(identity), std::move(payload));
    co_return co_await std::move(sending);
  }
  rt::Task<VpnResult<relay_lib::circuit::CircuitId>> send_home_data(std::string identity,
                                                                    home_authorization::HomeSendGuard guard,
                                                                    std::vector<std::uint8_t> payload) const override {
    auto sending = pool_->send_home_data(std::move(identity), std::move(guard), std::move(payload));
    co_return co_await std::move(sending);
  }
  std::shared_ptr<const home_authorization::HomeEndpointBinder> endpoint_binder() const override { return pool_; }

 private:
  std::shared_ptr<mesh::MeshPool> pool_;
};

}  // namespace pool_adapters_detail

std::shared_ptr<home::HomeAdmissionMesh> home_admission_mesh(std::shared_ptr<mesh::MeshPool> pool) {
  return std::make_shared<pool_adapters_detail::PoolHomeAdmissionMesh>(std::move(pool));
}

}  // namespace mesh_vpn::service::inbound
