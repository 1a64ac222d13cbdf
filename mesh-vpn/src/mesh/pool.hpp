#pragma once
// The mesh pool: the VPN service's one handle on the relay mesh. start builds the network
// engine with the VPN's adapters and payload lanes, registers and announces the service
// identity and waits up to 20 s for the first relay; from then on every payload to a device
// leaves through it. Sends are circuit-only: over a verified session circuit of the engine
// to the target identity, or not at all; a failure is final and reported, never retried.
// shutdown ends it; a cancelled pool fails every send, refresh and endpoint check.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "home_authorization/authorization.hpp"
#include "korvane_client_lib/network/engine.hpp"
#include "korvane_client_lib/network/peer_sessions/endpoints.hpp"
#include "mesh/adapters.hpp"
#include "mesh/evidence.hpp"
#include "mesh/payloads.hpp"
#include "mesh_vpn/error.hpp"
#include "platform/net/ip.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/join_handle.hpp"
#include "platform/runtime/task.hpp"
#include "relay_lib/config/network_config.hpp"
#include "relay_lib/metrics/relay_metrics.hpp"
#include "telemetry/telemetry.hpp"

namespace mesh_vpn::mesh {

inline constexpr std::string_view LOG_TARGET = "mesh_vpn::mesh";
inline constexpr platform::Duration RELAY_READINESS_LIMIT = std::chrono::seconds(20);
// One deadline for all of the pool's own tasks at shutdown.
inline constexpr platform::Duration POOL_TASK_SHUTDOWN_WAIT = std::chrono::seconds(3);

using korvane_client_lib::network::peer_sessions::BoundAuthenticatedEndpoint;
using relay_lib::access_control::AccessController;
using relay_lib::transport::peer_authentication::PeerSessionError;

// "Peer session transport failed" becomes Mesh with the transport's text alone; every other
// kind Security with the error's text.
VpnError peer_session_error(const PeerSessionError& error);

// The embedded relay-network configuration, read and validated, then adjusted for a client of
// the relays: bandwidth management off and the scaling target at the bandwidth capacity.
VpnResult<relay_lib::config::NetworkConfig> embedded_network_config();

struct MeshPoolStart {
  std::vector<std::string> seed_relays;
  std::shared_ptr<const relay_lib::crypto::SigningKey> identity_key;
  // Who may send live payloads to the identity.
  std::shared_ptr<const AccessController> access;
  // The tunnel routes the service requests (none for a gateway).
  std::vector<platform::net::IpNet> routes;
  platform::runtime::CancellationToken service_cancellation;
  std::shared_ptr<telemetry::Telemetry> telemetry;
  // Tests only: changes the relay-network configuration after the client adjustments (the
  // test relays' handshake difficulty).
  std::function<void(relay_lib::config::NetworkConfig&)> adjust_network_for_tests;
};


class MeshPool final : public home_authorization::HomeEndpointBinder,
                       public std::enable_shared_from_this<MeshPool> {
  struct Private {};

 public:
  using Started = std::pair<std::shared_ptr<MeshPool>, IncomingPayloads>;

  static platform::runtime::Task<VpnResult<Started>> start(MeshPoolStart start);

  MeshPool(Private, std::string identity, std::shared_ptr<NetworkEngine> engine, std::shared_ptr<VpnEvents> events,
           std::shared_ptr<VpnDialer> dialer, std::shared_ptr<AttachmentGate> attachment,
           std::shared_ptr<AdmissionEvidence> evidence, std::shared_ptr<SharingGateway> sharing_gateway,
           platform::runtime::CancellationToken cancellation, std::shared_ptr<telemetry::Telemetry> telemetry);

  // ---- sends ---------------------------------------------------------------------------

  // The circuit that carried the payload; Mesh "circuit-only delivery failed closed: " and the
  // engine's text, or State "VPN send cancelled".
  platform::runtime::Task<VpnResult<CircuitId>> send_routed(std::string target, std::vector<std::uint8_t> payload);
  platform::runtime::Task<VpnResult<void>> send_control(std::string target, std::vector<std::uint8_t> payload);
  // send_routed, then the admission evidence of a successful send. `kind` is 1 while the
  // caller's request has not yet been sent successfully, 0 afterwards.
  platform::runtime::Task<VpnResult<CircuitId>> send_admission_request(std::string target,
                                                                      std::vector<std::uint8_t> payload,
                                                                      std::uint8_t kind);
  // A payload of a device's Home session, sent under the guard (which it consumes).
  platform::runtime::Task<VpnResult<CircuitId>> send_home_data(std::string peer,
                                                              home_authorization::HomeSendGuard guard,
                                                              std::vector<std::uint8_t> payload);

  // ---- relays --------------------------------------------------------------------------

  // Nothing once a relay is connected; State "relay refresh cancelled" when the pool is
  // cancelled first. The caller bounds it.
  platform::runtime::Task<VpnResult<void>> refresh_relay_topology();

  // ---- Home endpoints ------------------------------------------------------------------

  VpnResult<BoundAuthenticatedEndpoint> bind_home_endpoint(std::string_view peer,
                                                           const AuthenticatedEndpoint& endpoint) const override;
  VpnResult<void> validate_home_endpoint(std::string_view peer, const AuthenticatedEndpoint& endpoint) const;
  VpnResult<void> validate_bound_home_endpoint(const BoundAuthenticatedEndpoint& bound) const override;

  // ---- peers ---------------------------------------------------------------------------

  VpnResult<void> invalidate_peer_session(std::string_view peer) const;
  // The expiry of the identity's send session to `peer`; none without one.
  VpnResult<std::optional<platform::Instant>> peer_session_expires_at(std::string_view peer) const;
  // The engine retries relay attachment at once, or reacts to a changed local network.
  void resume_relay_attachment() const { engine_->resume_relay_attachment(); }
  void underlay_changed() const { NetworkEngine::underlay_changed(engine_); }
  // The gateway and the given directory members become the only live senders.
  VpnResult<void> set_sharing_access(const std::vector<std::string>& members) const;

  // ---- the rest ------------------------------------------------------------------------

  platform::runtime::Task<void> shutdown();

  const std::string& identity() const { return identity_; }
  const std::shared_ptr<NetworkEngine>& engine() const { return engine_; }
  const std::shared_ptr<AttachmentGate>& attachment() const { return attachment_; }
  const std::shared_ptr<VpnDialer>& dialer() const { return dialer_; }
  const std::shared_ptr<AdmissionEvidence>& evidence() const { return evidence_; }
  const std::shared_ptr<VpnEvents>& events() const { return events_; }
  const platform::runtime::CancellationToken& cancellation() const { return cancellation_; }

 private:
  friend struct MeshPoolStarter;

  void add_task(platform::runtime::JoinHandle<void> task);
  void log_phase_summaries() const;

  std::string identity_;
  std::vector<relay_lib::metrics::SendPhaseSnapshot> send_phase_baseline_;
  std::vector<relay_lib::metrics::ReceivePhaseSnapshot> receive_phase_baseline_;
  std::shared_ptr<NetworkEngine> engine_;
  std::shared_ptr<VpnEvents> events_;
  std::shared_ptr<VpnDialer> dialer_;
  std::shared_ptr<AttachmentGate> attachment_;
  std::shared_ptr<AdmissionEvidence> evidence_;
  std::shared_ptr<SharingGateway> sharing_gateway_;
  platform::runtime::CancellationToken cancellation_;
  std::shared_ptr<telemetry::Telemetry> telemetry_;
  std::mutex tasks_lock_;
  std::vector<platform::runtime::JoinHandle<void>> tasks_;  // under tasks_lock_
};

// Waits for the tasks in order until one deadline `limit` from now; a task still running
// then is aborted and awaited. Outcomes are discarded.
platform::runtime::Task<void> join_tasks_within(std::vector<platform::runtime::JoinHandle<void>> tasks,
                                                platform::Duration limit);

// Waits until a relay is connected or `cancel` fires (then `cancelled_text` as State).
// Registers with the relay-change notifier before it reads the count.
platform::runtime::Task<VpnResult<void>> wait_for_relay(std::shared_ptr<EngineHandle> handle,
                                                        platform::runtime::CancellationToken cancel,
                                                        std::string cancelled_text);

}  // namespace mesh_vpn::mesh
