#pragma once
// The mesh pool behind the narrow interfaces the admission tasks were written against: the
// client role's ClientMesh and control lane, and the host's HomeAdmissionMesh (which is also
// its ControlSender). Each holds the pool alive and forwards without changing its errors.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mesh/pool.hpp"
#include "service/home/admission.hpp"
#include "service/home/client_mesh.hpp"

namespace mesh_vpn::service::adapters {

class PoolClientMesh final : public home::ClientMesh {
 public:
  explicit PoolClientMesh(std::shared_ptr<mesh::MeshPool> pool) : pool_(std::move(pool)) {}

  platform::runtime::Task<VpnResult<void>> send_admission_request(std::string target,
                                                                  std::vector<std::uint8_t> payload,
                                                                  std::uint8_t kind) override;
  platform::runtime::Task<VpnResult<relay_lib::circuit::CircuitId>> send_routed(
      std::string target, std::vector<std::uint8_t> payload) override;
  void begin_admission_evidence(std::string_view target, relay_lib::circuit::CircuitId circuit,
                                platform::Instant started, std::uint8_t kind) override;
  void acknowledge_admission_evidence(std::string_view responder) override;
  VpnResult<void> validate_home_endpoint(std::string_view peer,
                                         const home_authorization::AuthenticatedEndpoint& endpoint) const override;
  std::shared_ptr<const home_authorization::HomeEndpointBinder> endpoint_binder() const override { return pool_; }
  VpnResult<void> invalidate_peer_session(std::string_view peer) override;
  VpnResult<std::optional<platform::Instant>> peer_session_expires_at(std::string_view peer) const override;
  bool settle_attachment() override { return pool_->attachment()->settle(); }
  void hold_attachment() override { pool_->attachment()->hold(); }
  void resume_relay_attachment() override { pool_->resume_relay_attachment(); }
  void underlay_changed() override { pool_->underlay_changed(); }
  platform::runtime::Task<VpnResult<void>> refresh_relay_topology() override;

 private:
  std::shared_ptr<mesh::MeshPool> pool_;
};

// The control payloads of a pool's incoming lanes. Packet data met on the way goes to
// `on_data` (dropped when it is empty): the client role reads control only until it is
// admitted, and the inbound pump takes the lanes over afterwards.
class PoolControlLane final : public home::ControlLane {
 public:
  using DataHandler = std::function<void(mesh::ReceivedPayload)>;

  PoolControlLane(mesh::IncomingPayloads& payloads, DataHandler on_data = {})
      : payloads_(payloads), on_data_(std::move(on_data)) {}

  platform::runtime::Task<std::optional<home::ControlPayload>> recv() override;

 private:
  mesh::IncomingPayloads& payloads_;
  DataHandler on_data_;
};

class PoolHomeAdmissionMesh final : public home::HomeAdmissionMesh {
 public:
  explicit PoolHomeAdmissionMesh(std::shared_ptr<mesh::MeshPool> pool) : pool_(std::move(pool)) {}

  VpnResult<void> validate_home_endpoint(std::string_view identity,
                                         const home_authorization::AuthenticatedEndpoint& endpoint) const override;
  // Binds and releases the binding at once: the preparation only needs to know it holds.
  VpnResult<void> bind_home_endpoint(std::string_view identity,
                                     const home_authorization::AuthenticatedEndpoint& endpoint) const override;
  platform::runtime::Task<VpnResult<void>> send_control(std::string identity,
                                                        std::vector<std::uint8_t> payload) const override;
  VpnResult<void> invalidate_peer_session(std::string_view identity) const override;
  platform::runtime::Task<VpnResult<relay_lib::circuit::CircuitId>> send_home_data(
      std::string identity, home_authorization::HomeSendGuard guard,
      std::vector<std::uint8_t> payload) const override;
  std::shared_ptr<const home_authorization::HomeEndpointBinder> endpoint_binder() const override { return pool_; }

 private:
  std::shared_ptr<mesh::MeshPool> pool_;
};

}  // namespace mesh_vpn::service::adapters
