#pragma once
// What the receive path of a relay connection asks of the network engine: the identity
// registry and a connection's identity views, the engine's log, its shutdown signal and
// receive tasks, its access controller, circuit manager and stream cache, the engine's
// answers to relay control events, and the peer-session and delivery operations it
// already offers. The network engine implements this interface; the receive task, the
// classification, the live path and the mailbox lanes are written against it, so that
// they run the same over the engine or a test host.
//
// A host is also the engine the live dispatcher and its workers are templates over: the
// members below the virtual ones are that seam, written once here in terms of the rest.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "korvane_client_lib/client/relay_client.hpp"
#include "korvane_client_lib/client/session/receive.hpp"
#include "korvane_client_lib/delivery/delivery_host.hpp"
#include "korvane_client_lib/network/peer_sessions/host.hpp"
#include "korvane_client_lib/network/receiver/live/lane.hpp"
#include "korvane_client_lib/packet/data_packet.hpp"
#include "korvane_client_lib/stream/cache.hpp"
#include "platform/concurrent_map.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/task_tracker.hpp"
#include "platform/runtime/watch.hpp"
#include "platform/seeded_hash.hpp"
#include "relay_lib/access_control/access_controller.hpp"
#include "relay_lib/metrics/receive_phases.hpp"

namespace korvane_client_lib::network::receiver {

using client::RelayClient;
using peer_sessions::RelayIdentityView;
using relay_lib::access_control::AccessController;
using relay_lib::transport::peer_authentication::PeerSessionManager;

// A connection's identity views by identity text, shared by every relay-map entry of the
// connection and by its receive task.
using IdentityViews = platform::ConcurrentMap<std::string, RelayIdentityView, platform::SeededHash, std::equal_to<>>;

// A registered identity's receive-side state on one connection: its view there (attached
// with the identity's current peer-session manager) and copies of the slot's live-sender
// access and live sink.
struct IdentityReceiveState {
  RelayIdentityView view;
  std::shared_ptr<const AccessController> live_sender_access;
  std::shared_ptr<live::LivePayloadSink> live_sink;
};

// The registry entry of a local identity, as the receive path reads it.
struct ReceiverIdentity {
  std::shared_ptr<const relay_lib::crypto::SigningKey> signing_key;
  std::shared_ptr<PeerSessionManager> peer_sessions;
  std::shared_ptr<download_pacing::DownloadPacingBudget> download_pacing;
  // True while this registration is current; false (or closed) once it is replaced or removed.
  platform::runtime::watch::Receiver<bool> active;
};

// A relay control event (commands 25, 26, 27 and 31) as the engine handles it.
struct RelayControlEvent {
  std::uint16_t cmd = 0;
  platform::ByteView data;  // the block bytes
  std::string_view sender;
  std::optional<std::string_view> relay;  // the connected relay's identity, when known
  bool routed = false;
};

// One authenticated live-session packet classified for live staging.
class ClassifiedPacket {
 public:
  ClassifiedPacket(client::session::VerifiedSessionPacket packet, IdentityReceiveState state,
                   std::optional<relay_lib::metrics::receive_phases::ReceivePhaseGuard> phase, std::uint32_t bytes)
      : packet_(std::move(packet)),
        state_(std::move(state)),
        phase_(std::move(phase)),
        bytes_(bytes) {}

  client::session::VerifiedSessionPacket& packet() { return packet_; }
  const IdentityReceiveState& state() const { return state_; }

  // What the live dispatcher and its workers read. The identity is the one the packet was
  // verified for: its target, received here.
  const std::string& identity() const { return packet_.identity(); }
  const relay_lib::crypto::session::SessionId& session_id() const { return packet_.endpoint().session_id; }
  std::uint64_t signed_timestamp_ns() const { return packet_.signed_timestamp_ns(); }
  platform::Instant receive_deadline() const { return packet_.endpoint().expires_at; }
  std::uint32_t bytes() const { return bytes_; }
  const std::shared_ptr<PeerSessionManager>& peer_sessions() const { return state_.view.peer_sessions; }
  const std::shared_ptr<live::LivePayloadSink>& live_sink() const { return state_.live_sink; }
  void finish_admission_phase() {
    if (phase_) phase_->succeed();
    phase_.reset();
  }

 private:
  client::session::VerifiedSessionPacket packet_;
  IdentityReceiveState state_;
  std::optional<relay_lib::metrics::receive_phases::ReceivePhaseGuard> phase_;
  std::uint32_t bytes_ = 0;
};

class ReceiveHost {
 public:
  using Packet = ClassifiedPacket;
  using PeerSessions = std::shared_ptr<PeerSessionManager>;

  virtual ~ReceiveHost() = default;

  // ---- the engine's side --------------------------------------------------------------

  virtual std::optional<ReceiverIdentity> receiver_identity(std::string_view identity) const = 0;
  // The identity's state on the connection whose views these are: only when it is
  // registered and its view there holds the registration's peer-session manager.
  virtual std::optional<IdentityReceiveState> identity_receive_state(const IdentityViews& views,
                                                                     std::string_view identity) const = 0;
  // An owner-facing line for the application listeners.
  virtual void notify_log(std::string line) = 0;
  // The same for a line a relay or peer can cause at will: limited per call site.
  virtual void notify_peer_log(std::string line,
                               const std::source_location& site = std::source_location::current()) = 0;
  virtual platform::runtime::watch::Receiver<bool> subscribe_shutdown() const = 0;
  virtual const platform::runtime::TaskTracker& task_tracker() const = 0;
  // Runs the task among the engine's receive tasks, which shutdown waits for and aborts.
  virtual void track_receiver_task(platform::runtime::Task<void> task) = 0;
  // The engine's default live-sender access controller.
  virtual std::shared_ptr<const AccessController> default_access() const = 0;
  virtual stream::cache::StreamCache& stream_cache() = 0;
  virtual bool live_only() const = 0;
  // The status of the client's bandwidth assignment to the identity's listener.
  virtual std::expected<void, client::ClientError> report_bandwidth_assignment(std::string_view identity,
                                                                               const RelayClient& client) = 0;
  // A relay control event: whether it was consumed.
  virtual bool handle_control_cmd(const RelayControlEvent& event) = 0;
  // The sender was seen attached to the client's relay.
  virtual void learn_sender_attachment(const RelayClient& client, std::string_view sender) = 0;
  virtual peer_sessions::PeerSessionHost& peer_session_host() = 0;
  // The application side of delivery; null while the engine has none, and then no chat or
  // data packet is taken.
  virtual std::shared_ptr<delivery::DeliveryHost> delivery_host() = 0;

  // ---- derived -----------------------------------------------------------------------------

  // NetworkEngine::current_identity_client.
  std::optional<RelayClient> current_identity_client(const IdentityViews& views, std::string_view identity) const;

  // ---- the live dispatcher's engine (see live/lane.hpp) ------------------------------------

  std::optional<live::LiveRegistration<PeerSessions>> live_registration(std::string_view identity) const;
  std::expected<platform::runtime::WaitForCancellation, live::LiveReceiveError> receive_session_retired(
      const Packet& packet) const;
  std::expected<platform::Instant, live::LiveReceiveError> signed_deadline(std::uint64_t timestamp_ns) const;
  platform::runtime::Task<std::expected<std::pair<live::LivePayload, platform::Instant>, live::LiveReceiveError>>
  commit_live(Packet& packet);
  std::expected<void, live::LiveReceiveError> validate_authenticated_endpoint(
      std::string_view identity, const std::string& sender, const live::AuthenticatedEndpoint& endpoint) const;
  platform::runtime::Task<bool> handle_authenticated_data_packet(std::string identity, std::string sender,
                                                                 packet::DataPacket data,
                                                                 std::uint64_t signed_timestamp_ns);
};

}  // namespace korvane_client_lib::network::receiver
