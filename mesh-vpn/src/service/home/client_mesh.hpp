#pragma once
// What the client role asks of the mesh pool while it obtains and renews its Home admission,
// and the control lane on which the host's answers arrive. The mesh pool and the received-
// payload dispatch implement these; the errors are the pool's own, already converted (a peer
// session error as the pool's peer-session conversion makes it).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "home_authorization/authorization.hpp"
#include "mesh_vpn/error.hpp"
#include "platform/clock.hpp"
#include "platform/runtime/task.hpp"
#include "relay_lib/circuit/types.hpp"

namespace mesh_vpn::service::home {

using home_authorization::AuthenticatedEndpoint;
using relay_lib::circuit::CircuitId;

// One payload of the control lane: who sent it, its bytes, and the authenticated endpoint of
// the peer session it came over (none when it came otherwise).
struct ControlPayload {
  std::string sender;
  std::vector<std::uint8_t> bytes;
  std::optional<AuthenticatedEndpoint> endpoint = std::nullopt;
};

class ControlLane {
 public:
  virtual ~ControlLane() = default;
  // The next payload, or none once the lane is closed. A receive dropped before it completed
  // takes nothing from the lane.
  virtual platform::runtime::Task<std::optional<ControlPayload>> recv() = 0;
};

class ClientMesh {
 public:
  virtual ~ClientMesh() = default;

  // Sends an admission request and, once sent, records it in the admission evidence with its
  // attempt kind (1 before the admission's first successful send, 0 after).
  virtual platform::runtime::Task<VpnResult<void>> send_admission_request(std::string target,
                                                                          std::vector<std::uint8_t> payload,
                                                                          std::uint8_t kind) = 0;
  // Sends a payload over a circuit to `target`; the circuit that carried it.
  virtual platform::runtime::Task<VpnResult<CircuitId>> send_routed(std::string target,
                                                                    std::vector<std::uint8_t> payload) = 0;
  // Records a sent admission request in the admission evidence.
  virtual void begin_admission_evidence(std::string_view target, CircuitId circuit, platform::Instant started,
                                        std::uint8_t kind) = 0;
  // Settles the evidence of the request that `responder` answered.
  virtual void acknowledge_admission_evidence(std::string_view responder) = 0;

  // Binds the endpoint to the peer's live receive session and releases the binding at once.
  virtual VpnResult<void> validate_home_endpoint(std::string_view peer,
                                                 const AuthenticatedEndpoint& endpoint) const = 0;
  // The pool as the binder of received Home payloads' endpoints.
  virtual std::shared_ptr<const home_authorization::HomeEndpointBinder> endpoint_binder() const = 0;

  // Drops this identity's send session to `peer`, so that the next send sets up a new one.
  virtual VpnResult<void> invalidate_peer_session(std::string_view peer) = 0;
  // The expiry of this identity's send session to `peer`; none without one.
  virtual VpnResult<std::optional<platform::Instant>> peer_session_expires_at(
      std::string_view peer) const = 0;

  // The relay attachment gate, changed under its own lock. settle_attachment sets the stage
  // to Settled and, only when it was not Settled, advances the gate's version and wakes its
  // waiters; it tells whether it changed. hold_attachment sets it back to Pending and always
  // advances the version and wakes the waiters.
  virtual bool settle_attachment() = 0;
  virtual void hold_attachment() = 0;
  // The network engine: retry relay attachment at once; react to a changed underlay.
  virtual void resume_relay_attachment() = 0;
  virtual void underlay_changed() = 0;
  // Waits until at least one relay is connected (the caller bounds it).
  virtual platform::runtime::Task<VpnResult<void>> refresh_relay_topology() = 0;
};

// Settles the relay attachment gate, and only on an actual change lets the engine retry
// relay attachment at once.
inline void settle_relay_attachment(ClientMesh& mesh) {
  if (mesh.settle_attachment()) mesh.resume_relay_attachment();
}

}  // namespace mesh_vpn::service::home
