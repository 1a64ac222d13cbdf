#include "service/adapters/pool_adapters.hpp"

#include "mesh_vpn/control.hpp"

namespace mesh_vpn::service::adapters {

namespace rt = platform::runtime;
using relay_lib::circuit::CircuitId;

// ---- client ---------------------------------------------------------------------------------

rt::Task<VpnResult<void>> PoolClientMesh::send_admission_request(std::string target,
                                                                 std::vector<std::uint8_t> payload,
                                                                 std::uint8_t kind) {
  auto sending = pool_->send_admission_request(std::move(target), std::move(payload), kind);
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return VpnResult<void>();
}

rt::Task<VpnResult<CircuitId>> PoolClientMesh::send_routed(std::string target, std::vector<std::uint8_t> payload) {
  return pool_->send_routed(std::move(target), std::move(payload));
}

void PoolClientMesh::begin_admission_evidence(std::string_view target, CircuitId circuit, platform::Instant started,
                                              std::uint8_t kind) {
  pool_->evidence()->begin(std::string(target), circuit, started, kind);
}

void PoolClientMesh::acknowledge_admission_evidence(std::string_view responder) {
  pool_->evidence()->acknowledge(responder);
}

VpnResult<void> PoolClientMesh::validate_home_endpoint(std::string_view peer,
                                                       const home_authorization::AuthenticatedEndpoint& endpoint) const {
  return pool_->validate_home_endpoint(peer, endpoint);
}

VpnResult<void> PoolClientMesh::invalidate_peer_session(std::string_view peer) {
  return pool_->invalidate_peer_session(peer);
}

VpnResult<std::optional<platform::Instant>> PoolClientMesh::peer_session_expires_at(std::string_view peer) const {
  return pool_->peer_session_expires_at(peer);
}

rt::Task<VpnResult<void>> PoolClientMesh::refresh_relay_topology() { return pool_->refresh_relay_topology(); }

// ---- control lane ---------------------------------------------------------------------------

rt::Task<std::optional<home::ControlPayload>> PoolControlLane::recv() {
  for (;;) {
    // Cancel-safe: a payload taken from its lane waits in the pool's slot for the next call.
    auto receiving = payloads_.recv_control_first(true);
    std::optional<mesh::ReceivedPayload> received = co_await std::move(receiving);
    if (!received) co_return std::nullopt;
    const platform::ByteView bytes(received->payload.data(), received->payload.size());
    if (control::has_control_identifier(bytes)) {
      home::ControlPayload payload{.sender = std::move(received->sender),
                                   .bytes = std::move(received->payload),
                                   .endpoint = received->endpoint};
      co_return payload;
    }
    if (on_data_) on_data_(std::move(*received));
  }
}

// ---- host -----------------------------------------------------------------------------------

VpnResult<void> PoolHomeAdmissionMesh::validate_home_endpoint(
    std::string_view identity, const home_authorization::AuthenticatedEndpoint& endpoint) const {
  return pool_->validate_home_endpoint(identity, endpoint);
}

VpnResult<void> PoolHomeAdmissionMesh::bind_home_endpoint(
    std::string_view identity, const home_authorization::AuthenticatedEndpoint& endpoint) const {
  auto bound = pool_->bind_home_endpoint(identity, endpoint);
  if (!bound) return std::unexpected(std::move(bound.error()));
  return {};
}

rt::Task<VpnResult<void>> PoolHomeAdmissionMesh::send_control(std::string identity,
                                                              std::vector<std::uint8_t> payload) const {
  return pool_->send_control(std::move(identity), std::move(payload));
}

VpnResult<void> PoolHomeAdmissionMesh::invalidate_peer_session(std::string_view identity) const {
  return pool_->invalidate_peer_session(identity);
}

rt::Task<VpnResult<CircuitId>> PoolHomeAdmissionMesh::send_home_data(std::string identity,
                                                                     home_authorization::HomeSendGuard guard,
                                                                     std::vector<std::uint8_t> payload) const {
  return pool_->send_home_data(std::move(identity), std::move(guard), std::move(payload));
}

}  // namespace mesh_vpn::service::adapters
