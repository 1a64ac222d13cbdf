#pragma once
// The relay-mesh client of the process: the registry of local identities, the relay
// connection pool, the circuit manager, the receive and delivery state, the event
// dispatcher through which listeners are called, and the tasks whose life it controls.
// Always held through a shared handle; tasks that may outlive it hold it weakly.
//
//   auto engine = NetworkEngine::create(config, runtime_handle);
//   engine->set_hop_range(1, 1);
//   const auto identity = engine->register_identity(key, listener);
//   engine->register_live_sink(identity, sink, access);
//   NetworkEngine::start_maintenance(engine);
//   NetworkEngine::announce_identity(engine, identity);
//   ...
//   co_await engine->shutdown();

#include <atomic>
#include <chrono>
#include <map>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvane_client_lib/client/relay_client.hpp"
#include "korvane_client_lib/delivery/acknowledgement.hpp"
#include "korvane_client_lib/delivery/pending.hpp"
#include "korvane_client_lib/delivery/seen_messages.hpp"
#include "korvane_client_lib/download_pacing/budget.hpp"
#include "korvane_client_lib/events/event_dispatcher.hpp"
#include "korvane_client_lib/events/identity_events.hpp"
#include "korvane_client_lib/events/notifications.hpp"
#include "korvane_client_lib/identity_preview.hpp"
#include "korvane_client_lib/live_payload.hpp"
#include "korvane_client_lib/network/backoff.hpp"
#include "korvane_client_lib/network/engine_error.hpp"
#include "korvane_client_lib/network/peer_sessions/host.hpp"
#include "korvane_client_lib/network/pool/dial.hpp"
#include "korvane_client_lib/network/receiver/host.hpp"
#include "korvane_client_lib/network/receiver/live/lane.hpp"
#include "korvane_client_lib/stream/cache.hpp"
#include "platform/bounded_cache.hpp"
#include "platform/concurrent_map.hpp"
#include "platform/runtime/join_set.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/task_tracker.hpp"
#include "platform/runtime/watch.hpp"
#include "platform/seeded_hash.hpp"
#include "relay_lib/access_control/access_controller.hpp"
#include "relay_lib/circuit/circuit_manager.hpp"
#include "relay_lib/config/network_config.hpp"
#include "relay_lib/crypto/aes_cipher.hpp"
#include "relay_lib/crypto/keys.hpp"
#include "relay_lib/transport/quic_client.hpp"

namespace korvane_client_lib::network {

using relay_lib::access_control::AccessController;
using relay_lib::circuit::CircuitManager;
using relay_lib::config::NetworkConfig;
using relay_lib::config::QuicConfig;
using relay_lib::transport::peer_authentication::PeerSessionManager;
using relay_lib::transport::quic_client::QuicClient;
using live_payload::LivePayloadSink;

inline constexpr std::string_view ENGINE_TARGET = "korvane_client_lib::network";

// How long shutdown lets the receive tasks end on their own, and the engine's other tasks.
inline constexpr platform::Duration RECEIVE_TASK_SHUTDOWN_WAIT = std::chrono::seconds(2);
inline constexpr platform::Duration TRACKED_TASK_SHUTDOWN_WAIT = std::chrono::seconds(10);
inline constexpr std::size_t RELAY_EVENT_DEDUP_CAPACITY = 256;
inline constexpr platform::Duration RELAY_EVENT_DEDUP_TTL = std::chrono::seconds(5);
inline constexpr std::size_t VERIFICATION_THROTTLE_CAPACITY = 256;
inline constexpr platform::Duration VERIFICATION_THROTTLE_TTL = std::chrono::milliseconds(100);
inline constexpr std::uint64_t STALE_PEER_DAYS = 7;
inline constexpr std::uint64_t STALE_PEER_SECONDS = STALE_PEER_DAYS * 86'400;
inline constexpr std::size_t MESSAGE_ATTEMPT_CAPACITY = 256;
inline constexpr platform::Duration MESSAGE_ATTEMPT_TIMEOUT = std::chrono::seconds(30);

// How the engine reaches a relay; shared by every attempt at once. The engine bounds each
// operation by its own time-out and never dials after a failed prepare. A dialer's own
// refusals are DialError::Kind::Dialer with their text.
class Dialer {
 public:
  virtual ~Dialer() = default;
  // Readies the local network path to the relay.
  virtual platform::runtime::Task<std::expected<void, pool::DialError>> prepare(std::string relay_address) = 0;
  // A client whose current connection to the relay is up.
  virtual platform::runtime::Task<std::expected<QuicClient, pool::DialError>> dial(std::string relay_address,
                                                                                  QuicConfig quic) = 0;
};

struct EngineSettings {
  std::vector<std::string> relays;
  platform::Duration maintenance_interval = std::chrono::seconds(30);
  backoff::RelayBackoffPolicy backoff;
  std::size_t target_relays = 1;
  std::shared_ptr<Dialer> dialer;
  EngineProfile profile = EngineProfile::LiveOnly;
  // Tried on every received message before it is classified; none by default.
  std::shared_ptr<const relay_lib::crypto::SymmetricCipher> payload_cipher;
  // How long a live payload waits for the ones its sender sealed before it.
  receiver::live::OrderHold live_order_hold{};
};

struct EngineConfig {
  std::vector<std::string> relays;
  platform::Duration maintenance_interval = std::chrono::seconds(30);
  backoff::RelayBackoffPolicy backoff;
  std::shared_ptr<const NetworkConfig> network;
  std::size_t target_relays = 1;
  std::shared_ptr<Dialer> dialer;
  EngineProfile profile = EngineProfile::LiveOnly;
  std::shared_ptr<const relay_lib::crypto::SymmetricCipher> payload_cipher;
  receiver::live::OrderHold live_order_hold{};
};

// The registry entry of one local identity. Its `peer_sessions` instance names the
// registration: views, lanes and receive states belong to it only when they hold the same
// instance.
struct IdentitySlot {
  std::shared_ptr<const relay_lib::crypto::SigningKey> signing_key;
  std::shared_ptr<PeerSessionManager> peer_sessions;
  std::shared_ptr<download_pacing::DownloadPacingBudget> download_pacing;
  std::shared_ptr<client::upload_pacing::UploadPacingBudget> upload_pacing;
  platform::runtime::watch::Sender<bool> active = platform::runtime::watch::channel(true).first;  // true while this slot is the registry's
  std::shared_ptr<events::IdentityEvents> events;

  // Replaced by register_live_sink and set_live_sender_access.
  mutable std::mutex receive_lock;
  std::shared_ptr<LivePayloadSink> live_sink;                    // under receive_lock
  std::shared_ptr<const AccessController> live_sender_access;  // under receive_lock

  client::SharedBandwidthState bandwidth() const { return {download_pacing, upload_pacing}; }
};

using RelayIdentityView = peer_sessions::RelayIdentityView;
// A connection's identity views by identity text, shared by every key the connection is
// registered under.
using IdentityViewMap = platform::ConcurrentMap<std::string, RelayIdentityView, platform::SeededHash, std::equal_to<>>;

// One registered relay connection; copies under several keys share everything but the key.
struct RelayConnection {
  client::RelayClient client;
  std::shared_ptr<IdentityViewMap> views;
  std::uint64_t connect_ms = 0;
};

using RelayConnectionMap = platform::ConcurrentMap<std::string, RelayConnection, platform::SeededHash, std::equal_to<>>;

// The keys a connection was registered under, handed to its receive task and back to
// detach_relay_connection.
struct RelayAliases {
  std::string relay;
  std::optional<std::string> alias;
  std::optional<std::string> relay_key;
  std::uint64_t connection = 0;  // the stable identity of the QUIC connection
};

// What a registered identity receives with on one connection.
using IdentityReceiveState = receiver::IdentityReceiveState;

struct CircuitHop {
  std::string identity;
  std::optional<std::string> host_name;
};

struct CircuitSnapshot {
  std::string circuit_id;
  std::vector<CircuitHop> hops;
  std::vector<std::string> targets;
  platform::Duration age{};
  std::optional<platform::Duration> latency;
  std::size_t relay_hops = 0;
  std::uint64_t emitted_blocks = 0;
};

// What the receive task of a new connection starts with.
struct ReceiveTaskContext {
  client::RelayClient client;
  std::shared_ptr<IdentityViewMap> views;
  RelayAliases aliases;
  std::vector<std::string> identities;  // the confirmed identities, then the attach identity
  std::shared_ptr<const relay_lib::crypto::SymmetricCipher> payload_cipher;  // optional
};

class NetworkEngine;

// The engine as inbound delivery, acknowledgements and pending-message retries see it: its
// registry, verified routes and delivery state, and managed blocks mined and sent over the
// circuit they were built for. A member of the engine, handed out under the engine's own
// shared handle.
class EngineDeliveryHost final : public delivery::DeliveryHost {
 public:
  explicit EngineDeliveryHost(NetworkEngine& engine) : engine_(engine) {}

  bool live_only() const override;
  std::shared_ptr<const relay_lib::crypto::SigningKey> signing_key(std::string_view identity) const override;
  std::expected<delivery::VerifiedRoute, delivery::RouteLookupError> try_verified_route(std::string_view identity,
                                                                                       std::string_view peer) override;
  bool request_route_verifications(std::string_view identity, std::string_view peer) override;
  relay_lib::circuit::CircuitManager& circuits() override;
  platform::runtime::Task<delivery::Prepared> prepare_acknowledgement(std::string identity, std::string peer,
                                                                     delivery::VerifiedRoute route,
                                                                     std::vector<std::uint8_t> payload) override;
  platform::runtime::Task<delivery::Prepared> prepare_message(std::string message_id,
                                                             delivery::PendingMessage message) override;
  const events::Notifier& notifier() const override;
  delivery::SeenMessages& seen_messages() override;
  delivery::AcknowledgementScheduler& acknowledgements() override;
  delivery::PendingDelivery& pending() override;
  std::string_view instance_tag() const override;

 private:
  NetworkEngine& engine_;
};

class NetworkEngine final : public peer_sessions::PeerSessionHost,
                            public receiver::ReceiveHost,
                            public events::ListenerDirectory,
                            public std::enable_shared_from_this<NetworkEngine> {
 public:
  using PeerSessions = std::shared_ptr<PeerSessionManager>;

  // Must run inside the runtime whose handle is given (the event dispatcher starts there).
  static std::shared_ptr<NetworkEngine> create(EngineConfig config, platform::runtime::Handle runtime);
  ~NetworkEngine() override;
  NetworkEngine(const NetworkEngine&) = delete;
  NetworkEngine& operator=(const NetworkEngine&) = delete;

  // ---- registration ----------------------------------------------------------------------

  // The identity key text, in every case; a failure is reported to the listener only.
  std::string register_identity(std::shared_ptr<const relay_lib::crypto::SigningKey> signing_key,
                                std::shared_ptr<events::IdentityEvents> events);
  bool register_live_sink(std::string_view identity, std::shared_ptr<LivePayloadSink> sink,
                          std::shared_ptr<const AccessController> access);
  bool set_live_sender_access(std::string_view identity, std::shared_ptr<const AccessController> access);
  void unregister_identity(std::string_view identity);
  void set_hop_range(std::size_t minimum, std::size_t maximum);

  // ---- tasks and life ------------------------------------------------------------------------

  static void start_maintenance(const std::shared_ptr<NetworkEngine>& engine);
  static void underlay_changed(const std::shared_ptr<NetworkEngine>& engine);
  void resume_relay_attachment();
  // Runs a receive task, live dispatcher or mailbox lane among the tasks shutdown ends first.
  void track_receiver_task(platform::runtime::Task<void> task) override;
  // Runs a detached engine task that shutdown waits for (and aborts after its bound).
  void spawn_tracked(platform::runtime::Task<void> task);
  void close_relay_connections();
  platform::runtime::Task<void> shutdown();

  // ---- accessors ---------------------------------------------------------------------------

  std::optional<client::RelayClient> any_client() const;
  std::optional<std::pair<std::string, std::shared_ptr<const relay_lib::crypto::SigningKey>>> any_identity() const;
  std::shared_ptr<const relay_lib::crypto::SigningKey> get_identity_sk(std::string_view identity) const;
  std::shared_ptr<PeerSessionManager> get_peer_sessions(std::string_view identity) const;
  std::optional<std::uint64_t> assigned_upload_rate(std::string_view identity) const;
  std::vector<std::pair<std::string, std::shared_ptr<const relay_lib::crypto::SigningKey>>> identity_keys() const;
  std::shared_ptr<IdentitySlot> identity_slot(std::string_view identity) const;
  std::optional<IdentityReceiveState> identity_receive_state(const IdentityViewMap& views,
                                                            std::string_view identity) const override;
  std::optional<client::RelayClient> current_identity_client(const IdentityViewMap& views,
                                                            std::string_view identity) const;
  std::vector<std::pair<std::string, std::uint64_t>> connected_relay_snapshot() const;
  std::size_t connected_relay_count() const { return connected_relay_snapshot().size(); }
  using TransportMap = std::map<std::string, relay_lib::circuit::session_verification::VerificationTransport, std::less<>>;
  TransportMap relay_transport_by_pubkey() const;
  std::expected<void, client::ClientError> notify_bandwidth_assignment(std::string_view identity,
                                                                      const client::RelayClient& client) const;
  std::vector<CircuitSnapshot> circuits() const;

  // LocalTopology.
  bool is_local_identity(std::string_view identity) const;
  bool first_hop_lost(std::string_view relay_key) const;

  // ---- for the live receive path -----------------------------------------------------------

  std::optional<receiver::live::LiveRegistration<PeerSessions>> live_registration(std::string_view identity) const;
  const platform::runtime::TaskTracker& task_tracker() const override { return tracker_; }
  platform::runtime::watch::Receiver<bool> subscribe_shutdown() const override { return shutdown_signal_.subscribe(); }
  bool is_shutting_down() const { return shutdown_signal_.borrow(); }

  // ---- relay candidates, back-off and establishment ------------------------------------------

  std::optional<platform::Duration> backoff_remaining(std::string_view relay) const;
  std::uint32_t record_relay_failure(std::string_view relay, backoff::RelayFailureKind kind);
  void reset_path_failure_backoff();
  void report_connect_failure(std::string_view relay, std::string_view error, backoff::RelayFailureKind kind);
  std::vector<std::string> build_relay_candidates() const;
  // One replenishment step; `last_run` is the maintenance loop's instant of the last one.
  // The instant at which the step next wants to run, or none.
  static std::optional<platform::Instant> replenish_connections(const std::shared_ptr<NetworkEngine>& engine,
                                                                std::optional<platform::Instant>& last_run);
  std::set<std::string, std::less<>> connected_relay_identities() const;
  // The network-change probe run over the given clients; clears the liveness-probe flag.
  static platform::runtime::Task<void> on_network_available(std::shared_ptr<NetworkEngine> engine,
                                                            std::vector<client::RelayClient> clients);

  // True when the relay is connected: newly, already, or through another endpoint of it.
  static platform::runtime::Task<bool> connect_to(std::shared_ptr<NetworkEngine> engine, std::string relay);
  struct TransportFailure {
    std::string error;
    backoff::RelayFailureKind kind = backoff::RelayFailureKind::Path;
  };
  platform::runtime::Task<std::expected<client::RelayClient, TransportFailure>> establish_relay_transport(
      std::string relay, std::shared_ptr<const relay_lib::crypto::SigningKey> signing_key,
      std::shared_ptr<PeerSessionManager> peer_sessions, client::SharedBandwidthState bandwidth);
  // The identities confirmed on a new connection, in byte order.
  platform::runtime::Task<std::expected<std::vector<std::string>, AnnounceError>> announce_all_identities(
      client::RelayClient client, std::shared_ptr<IdentityViewMap> views);
  bool claim_relay_owner(std::string_view relay, const std::string& relay_key, const RelayConnection& connection,
                         std::uint64_t connection_id);
  void record_relay_link(std::string_view relay, const std::string& relay_key, const std::string& identity,
                         const client::RelayClient& client, std::uint64_t connect_ms);
  void detach_relay_connection(const RelayAliases& aliases, const std::vector<std::string>& identities,
                               const IdentityViewMap& views, bool locally_closed);

  // ---- announcement and route confirmation ---------------------------------------------------

  static void announce_identity(const std::shared_ptr<NetworkEngine>& engine, std::string identity);
  platform::runtime::Task<std::expected<std::size_t, AnnounceError>> announce_identity_to_relays(std::string identity);
  enum class RouteConfirmation : std::uint8_t { Confirmed, IdentityChanged, Failed };
  platform::runtime::Task<std::pair<RouteConfirmation, std::string>> confirm_identity_route(
      client::RelayClient connection, std::shared_ptr<IdentityViewMap> views, std::string identity,
      std::shared_ptr<const relay_lib::crypto::SigningKey> signing_key,
      std::shared_ptr<PeerSessionManager> peer_sessions, client::SharedBandwidthState bandwidth);
  std::expected<bool, AnnounceError> publish_confirmed_identity_view(
      IdentityViewMap& views, const std::string& identity, const client::RelayClient& client,
      const std::shared_ptr<PeerSessionManager>& peer_sessions);

  // ---- maintenance ---------------------------------------------------------------------------

  void run_route_health_step(std::uint64_t first_ping_delay);
  void maintain_circuit_pool(
      const std::vector<std::pair<std::string, std::shared_ptr<const relay_lib::crypto::SigningKey>>>& identities);
  void report_suspect_routes();
  void report_circuit_maintenance();
  void expire_stale_peers();
  std::optional<platform::Instant> next_pending_deadline() const;
  void expedite_rerouted_pending_retries();

  // ---- circuit pings and verification ------------------------------------------------------

  // Probes the identity's due circuits older than `minimum_age`, or pings its whole pool
  // staggered; returns once the probes are spawned.
  void verify_circuits_for_identity(std::string_view identity, platform::Duration minimum_age,
                                    const relay_lib::crypto::SigningKey& signing_key, bool ping);
  void ping_all_circuits(std::string_view identity, const relay_lib::crypto::SigningKey& signing_key,
                         const TransportMap& transports);
  void verify_due_circuits(std::string_view identity, const relay_lib::crypto::SigningKey& signing_key,
                           const TransportMap& transports, platform::Duration minimum_age);
  // True when a verification pass started; false for an unknown identity or within 100 ms
  // of the identity's last pass.
  bool verify_on_demand(std::string_view identity);

  // ---- notifications -----------------------------------------------------------------------

  void notify_log(std::string line) override;
  void notify_peer_log(std::string line, const std::source_location& site = std::source_location::current()) override;
  void notify_status(events::EngineStatus status) const;
  void notify_identity(std::string_view identity, events::Notification notification) const;
  const events::Notifier& notifier() const { return notifier_; }

  // ---- delivery state ----------------------------------------------------------------------

  delivery::PendingDelivery& pending_delivery() { return *pending_; }
  const delivery::PendingDelivery& pending_delivery() const { return *pending_; }
  delivery::SeenMessages& seen_messages() { return seen_messages_; }
  delivery::AcknowledgementScheduler& acknowledgements() { return acknowledgements_; }
  // Releases the route attempts whose acknowledgements are overdue, in both attempt
  // ledgers, so that their messages can be retried.
  void settle_stale_pending_acks();
  // One pass over the pending messages: expiry, then an attempt for each due one.
  static platform::runtime::Task<void> retry_pending_messages(std::shared_ptr<NetworkEngine> engine);
  // A vanished first relay cost circuits: the acknowledgements that can no longer come are
  // settled and maintenance looks again.
  void first_hop_circuits_pruned();

  // ---- fields other parts of the engine reach ------------------------------------------------

  const EngineSettings& settings() const { return settings_; }
  const std::shared_ptr<const NetworkConfig>& network_config() const { return network_; }
  const platform::runtime::Handle& runtime() const { return runtime_; }
  const std::string& instance_tag() const { return instance_tag_; }
  const RelayConnectionMap& relay_connections() const { return *relay_connections_; }
  stream::cache::StreamCache& stream_cache() override { return *stream_cache_; }
  const events::EventDispatcher& event_dispatcher() const { return dispatcher_; }
  const platform::runtime::Notify& maintenance_wakeup() const { return maintenance_wakeup_; }
  const platform::runtime::Notify& topology_changed() const { return topology_changed_; }
  const platform::runtime::Notify& relay_connected() const { return relay_connected_; }

  // The ledgers below are reached through EngineInternals (src/network/engine_internals.hpp).
  using TextSet = platform::ConcurrentMap<std::string, std::monostate, platform::SeededHash, std::equal_to<>>;
  using InstantMap = platform::ConcurrentMap<std::string, platform::Instant, platform::SeededHash, std::equal_to<>>;
  using BackoffTable =
      platform::ConcurrentMap<std::string, backoff::RelayBackoff, platform::SeededHash, std::equal_to<>>;

  // ---- the receive path's side (receiver::ReceiveHost, in receiver/engine_host.cpp) ----------

  std::optional<receiver::ReceiverIdentity> receiver_identity(std::string_view identity) const override;
  std::shared_ptr<const AccessController> default_access() const override { return default_live_sender_access_; }
  bool live_only() const override { return settings_.profile == EngineProfile::LiveOnly; }
  std::expected<void, client::ClientError> report_bandwidth_assignment(std::string_view identity,
                                                                       const client::RelayClient& client) override;
  bool handle_control_cmd(const receiver::RelayControlEvent& event) override;
  void learn_sender_attachment(const client::RelayClient& client, std::string_view sender) override;
  peer_sessions::PeerSessionHost& peer_session_host() override { return *this; }
  // Shares the engine's life; null once the engine is being released.
  std::shared_ptr<delivery::DeliveryHost> delivery_host() override;

  // ---- PeerSessionHost -----------------------------------------------------------------------

  std::optional<peer_sessions::RegisteredIdentity> registered_identity(std::string_view identity) const override;
  void for_each_registered_identity(
      const std::function<void(const std::string&, const std::shared_ptr<PeerSessionManager>&)>& f) const override;
  std::optional<peer_sessions::RelayConnectionView> relay_connection(std::string_view relay,
                                                                     std::string_view identity) const override;
  const std::shared_ptr<CircuitManager>& circuit_manager() const override { return circuits_; }
  void request_route_verifications(std::string_view identity) override { (void)verify_on_demand(identity); }
  peer_sessions::PeerSessionState& peer_session_state() override { return peer_session_state_; }
  std::weak_ptr<peer_sessions::PeerSessionHost> weak_host() override { return weak_from_this(); }

  // ---- ListenerDirectory ---------------------------------------------------------------------

  std::shared_ptr<events::IdentityEvents> listener_of(std::string_view identity) const override;
  std::vector<std::pair<std::string, std::shared_ptr<events::IdentityEvents>>> registered() const override;

 private:
  friend struct EngineInternals;

  NetworkEngine(EngineConfig config, platform::runtime::Handle runtime);

  void remove_identity_views(std::string_view identity);
  // The first map entry met of each live QUIC connection, by its stable identity.
  std::vector<RelayConnection> unique_connections(bool connected_only) const;

  using Registry =
      platform::ConcurrentMap<std::string, std::shared_ptr<IdentitySlot>, platform::SeededHash, std::equal_to<>>;

  // Declared in the order they are released after the engine's own release step.
  std::shared_ptr<RelayConnectionMap> relay_connections_;
  std::shared_ptr<CircuitManager> circuits_;
  Registry registry_;
  mutable std::mutex publication_lock_;
  TextSet pending_announcements_;
  TextSet known_relays_;
  std::shared_ptr<InstantMap> peer_sightings_;
  std::shared_ptr<BackoffTable> backoff_table_;
  std::shared_ptr<stream::cache::StreamCache> stream_cache_;
  peer_sessions::PeerSessionState peer_session_state_;  // the peer-session attempt ledger and answer tasks
  platform::BoundedCache<std::string, std::monostate> relay_event_dedup_;
  std::shared_ptr<std::atomic<std::uint64_t>> failed_verifications_;
  platform::BoundedCache<std::string, std::monostate> verification_throttle_;
  std::string instance_tag_;
  std::shared_ptr<const NetworkConfig> network_;
  EngineSettings settings_;
  platform::runtime::Handle runtime_;
  std::shared_ptr<const AccessController> default_live_sender_access_;
  platform::runtime::Notify maintenance_wakeup_;
  platform::runtime::Notify topology_changed_;
  platform::runtime::Notify relay_connected_;
  TextSet connecting_;
  events::EventDispatcher dispatcher_;
  events::Notifier notifier_;
  // The pending-message ledger with its message attempt ledger, the seen-message ledger
  // and the acknowledgement tasks.
  std::unique_ptr<delivery::PendingDelivery> pending_;
  delivery::SeenMessages seen_messages_;
  delivery::AcknowledgementScheduler acknowledgements_;
  platform::runtime::watch::Sender<bool> shutdown_signal_;
  std::mutex receive_tasks_lock_;
  platform::runtime::JoinSet<void> receive_tasks_;  // under receive_tasks_lock_
  platform::runtime::TaskTracker tracker_;
  std::mutex tracked_lock_;
  std::vector<platform::runtime::AbortHandle> tracked_;  // under tracked_lock_
  std::atomic<bool> liveness_probe_{false};
  EngineDeliveryHost delivery_host_{*this};
};

}  // namespace korvane_client_lib::network
