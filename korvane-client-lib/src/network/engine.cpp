#include "korvane_client_lib/network/engine.hpp"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "network/receiver/live/order.hpp"
#include "platform/log.hpp"
#include "platform/uuid.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"

namespace korvane_client_lib::network {

namespace rt = platform::runtime;

namespace engine_detail {

EngineSettings settings_of(const EngineConfig& config) {
  return EngineSettings{config.relays,        config.maintenance_interval, config.backoff,
                        config.target_relays, config.dialer,               config.profile,
                        config.payload_cipher, config.live_order_hold};
}

std::uint64_t connection_identity(const RelayConnection& connection) {
  const auto& current = connection.client.transport()->connection();
  return current ? current->stable_id() : 0;
}

}  // namespace engine_detail

NetworkEngine::NetworkEngine(EngineConfig config, rt::Handle runtime)
    : relay_connections_(std::make_shared<RelayConnectionMap>()),
      circuits_(CircuitManager::create(config.network, runtime.clock())),
      peer_sightings_(std::make_shared<InstantMap>()),
      backoff_table_(std::make_shared<BackoffTable>()),
      stream_cache_(std::make_shared<stream::cache::StreamCache>()),
      peer_session_state_(circuits_),
      relay_event_dedup_({RELAY_EVENT_DEDUP_CAPACITY, RELAY_EVENT_DEDUP_TTL, std::nullopt}, runtime.clock()),
      failed_verifications_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      verification_throttle_({VERIFICATION_THROTTLE_CAPACITY, VERIFICATION_THROTTLE_TTL, std::nullopt},
                             runtime.clock()),
      instance_tag_(platform::uuid::to_string(platform::uuid::random_v4()).substr(0, 8)),
      network_(config.network),
      settings_(engine_detail::settings_of(config)),
      runtime_(std::move(runtime)),
      default_live_sender_access_(std::make_shared<const AccessController>(
          AccessController::from_config(config.network->access_control))),
      dispatcher_(events::EventDispatcher::spawn(runtime_)),
      notifier_(dispatcher_, *this, runtime_.clock()),
      pending_(
          std::make_unique<delivery::PendingDelivery>(circuits_, runtime_.clock(), notifier_, instance_tag_)),
      seen_messages_(runtime_.clock()),
      shutdown_signal_(rt::watch::channel(false).first) {}

std::shared_ptr<NetworkEngine> NetworkEngine::create(EngineConfig config, rt::Handle runtime) {
  return std::shared_ptr<NetworkEngine>(new NetworkEngine(std::move(config), std::move(runtime)));
}

// ---- registration ------------------------------------------------------------------------------

std::string NetworkEngine::register_identity(std::shared_ptr<const relay_lib::crypto::SigningKey> signing_key,
                                             std::shared_ptr<events::IdentityEvents> events) {
  std::string identity = relay_lib::crypto::AsymCrypt::verifying_key_to_string(signing_key->verifying_key());
  std::lock_guard publication(publication_lock_);
  if (auto old = registry_.get(identity)) (*old)->active.send_replace(false);
  remove_identity_views(identity);
  registry_.erase(identity);
  stream_cache_->remove_identity(identity);

  auto peer_sessions = PeerSessionManager::create(*signing_key, runtime_.clock());
  if (!peer_sessions) {
    std::string text = "Peer session initialization failed: " + to_string(peer_sessions.error());
    dispatcher_.dispatch([events, status = events::EngineStatus(events::engine_status::IdentityFailed{std::move(text)})] {
      events->status(status);
    });
    return identity;
  }
  if (auto registered = stream_cache_->register_identity(identity); !registered) {
    std::string text = "Stream state initialization failed: " + std::string(to_string(registered.error()));
    dispatcher_.dispatch([events, status = events::EngineStatus(events::engine_status::IdentityFailed{std::move(text)})] {
      events->status(status);
    });
    return identity;
  }
  pending_announcements_.insert_or_assign(identity, std::monostate{});
  auto slot = std::make_shared<IdentitySlot>();
  slot->signing_key = std::move(signing_key);
  slot->peer_sessions = std::move(*peer_sessions);
  slot->download_pacing = std::make_shared<download_pacing::DownloadPacingBudget>(runtime_.clock());
  slot->upload_pacing = client::upload_pacing::UploadPacingBudget::create(runtime_);
  slot->events = std::move(events);
  slot->live_sender_access = default_live_sender_access_;
  registry_.insert_or_assign(identity, std::move(slot));
  if (!connected_relay_snapshot().empty()) {
    topology_changed_.notify_one();
  } else {
    maintenance_wakeup_.notify_one();
  }
  return identity;
}

bool NetworkEngine::register_live_sink(std::string_view identity, std::shared_ptr<LivePayloadSink> sink,
                                       std::shared_ptr<const AccessController> access) {
  auto slot = identity_slot(identity);
  if (!slot) return false;
  // Every connection's workers hand the identity's payloads to the one receive order, so a
  // sender's records go on in the order it sealed them whichever way they came.
  if (sink) {
    auto spawn = [engine = weak_from_this()](rt::Task<void> task) {
      if (const auto strong = engine.lock()) strong->track_receiver_task(std::move(task));
    };
    sink = receiver::live::InOrderSink::create(std::move(sink), std::move(spawn), subscribe_shutdown(),
                                               settings_.live_order_hold);
  }
  std::lock_guard guard(slot->receive_lock);
  slot->live_sink = std::move(sink);
  slot->live_sender_access = std::move(access);
  return true;
}

bool NetworkEngine::set_live_sender_access(std::string_view identity, std::shared_ptr<const AccessController> access) {
  auto slot = identity_slot(identity);
  if (!slot) return false;
  std::lock_guard guard(slot->receive_lock);
  slot->live_sender_access = std::move(access);
  return true;
}

void NetworkEngine::unregister_identity(std::string_view identity) {
  {
    std::lock_guard publication(publication_lock_);
    if (auto slot = registry_.get(identity)) (*slot)->active.send_replace(false);
    pending_announcements_.erase(identity);
    auto removed = registry_.erase(identity);
    removed.reset();
    remove_identity_views(identity);
    stream_cache_->remove_identity(identity);
    relay_connected_.notify_waiters();
  }
}

void NetworkEngine::set_hop_range(std::size_t minimum, std::size_t maximum) { circuits_->set_hop_range(minimum, maximum); }

void NetworkEngine::remove_identity_views(std::string_view identity) {
  for (const RelayConnection& connection : unique_connections(false)) {
    auto removed = connection.views->erase(identity);
    removed.reset();
  }
}

std::vector<RelayConnection> NetworkEngine::unique_connections(bool connected_only) const {
  std::vector<RelayConnection> unique;
  std::unordered_set<std::uint64_t> seen;
  relay_connections_->for_each([&](const std::string&, const RelayConnection& connection) {
    const auto& transport = connection.client.transport();
    if (!transport->connection()) return;
    if (connected_only && !transport->is_connected()) return;
    if (seen.insert(engine_detail::connection_identity(connection)).second) unique.push_back(connection);
  });
  return unique;
}

// ---- accessors ---------------------------------------------------------------------------------

std::shared_ptr<IdentitySlot> NetworkEngine::identity_slot(std::string_view identity) const {
  auto found = registry_.get(identity);
  return found ? std::move(*found) : nullptr;
}

std::optional<client::RelayClient> NetworkEngine::any_client() const {
  std::optional<client::RelayClient> found;
  relay_connections_->for_each([&](const std::string&, const RelayConnection& connection) {
    if (!found && connection.client.transport()->is_connected()) found = connection.client;
  });
  return found;
}

std::optional<std::pair<std::string, std::shared_ptr<const relay_lib::crypto::SigningKey>>>
NetworkEngine::any_identity() const {
  std::optional<std::pair<std::string, std::shared_ptr<const relay_lib::crypto::SigningKey>>> found;
  registry_.for_each([&](const std::string& identity, const std::shared_ptr<IdentitySlot>& slot) {
    if (!found) found.emplace(identity, slot->signing_key);
  });
  return found;
}

std::shared_ptr<const relay_lib::crypto::SigningKey> NetworkEngine::get_identity_sk(std::string_view identity) const {
  auto slot = identity_slot(identity);
  return slot ? slot->signing_key : nullptr;
}

std::shared_ptr<PeerSessionManager> NetworkEngine::get_peer_sessions(std::string_view identity) const {
  auto slot = identity_slot(identity);
  return slot ? slot->peer_sessions : nullptr;
}

std::optional<std::uint64_t> NetworkEngine::assigned_upload_rate(std::string_view identity) const {
  auto slot = identity_slot(identity);
  if (!slot) return std::nullopt;
  auto policy = slot->upload_pacing->effective_policy();
  if (!policy) return std::nullopt;
  return policy->bytes_per_second;
}

std::vector<std::pair<std::string, std::shared_ptr<const relay_lib::crypto::SigningKey>>> NetworkEngine::identity_keys()
    const {
  std::set<std::string, std::less<>> pending;
  for (const auto& [id, message] : pending_->table().snapshot()) pending.insert(message.sender);
  std::vector<std::pair<std::string, std::shared_ptr<const relay_lib::crypto::SigningKey>>> keys;
  registry_.for_each([&](const std::string& identity, const std::shared_ptr<IdentitySlot>& slot) {
    keys.emplace_back(identity, slot->signing_key);
  });
  std::sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    const bool a_pending = pending.contains(a.first);
    const bool b_pending = pending.contains(b.first);
    if (a_pending != b_pending) return a_pending;
    return a.first < b.first;
  });
  return keys;
}

std::optional<IdentityReceiveState> NetworkEngine::identity_receive_state(const IdentityViewMap& views,
                                                                         std::string_view identity) const {
  auto slot = identity_slot(identity);
  if (!slot) return std::nullopt;
  auto view = views.get(identity);
  if (!view || view->peer_sessions.get() != slot->peer_sessions.get()) return std::nullopt;
  std::lock_guard guard(slot->receive_lock);
  return IdentityReceiveState{std::move(*view), slot->live_sender_access, slot->live_sink};
}

std::optional<client::RelayClient> NetworkEngine::current_identity_client(const IdentityViewMap& views,
                                                                         std::string_view identity) const {
  auto slot = identity_slot(identity);
  if (!slot) return std::nullopt;
  auto view = views.get(identity);
  if (!view || view->peer_sessions.get() != slot->peer_sessions.get()) return std::nullopt;
  return std::move(view->client);
}

std::vector<std::pair<std::string, std::uint64_t>> NetworkEngine::connected_relay_snapshot() const {
  std::vector<std::pair<std::string, std::uint64_t>> snapshot;
  for (const RelayConnection& connection : unique_connections(true)) {
    snapshot.emplace_back(connection.client.relay_address(), connection.connect_ms);
  }
  std::sort(snapshot.begin(), snapshot.end());
  return snapshot;
}

NetworkEngine::TransportMap NetworkEngine::relay_transport_by_pubkey() const {
  TransportMap transports;
  for (const RelayConnection& connection : unique_connections(true)) {
    auto key = connection.client.relay_identity()->get();
    if (!key || key->empty()) continue;
    transports.try_emplace(std::move(*key), connection.client.verification_transport());
  }
  return transports;
}

std::expected<void, client::ClientError> NetworkEngine::notify_bandwidth_assignment(
    std::string_view identity, const client::RelayClient& client) const {
  auto assignment = client.current_bandwidth_assignment();
  if (!assignment) return std::unexpected(std::move(assignment.error()));
  if (!*assignment) return {};
  notify_identity(identity, events::notification::status(events::engine_status::BandwidthAssigned{
                                client.relay_address(), std::move(**assignment)}));
  return {};
}

std::vector<CircuitSnapshot> NetworkEngine::circuits() const {
  std::vector<CircuitSnapshot> snapshots;
  const platform::Instant now = circuits_->clock().now();
  for (const auto& circuit : circuits_->get_active_circuits()) {
    CircuitSnapshot snapshot;
    snapshot.circuit_id = circuit.id.to_string();
    for (const auto& node : circuit.path) snapshot.hops.push_back(CircuitHop{node.id, node.hostname});
    snapshot.targets = circuit.verified_targets->snapshot();
    std::sort(snapshot.targets.begin(), snapshot.targets.end());
    snapshot.age = now - circuit.created_at;
    if (circuit.latency_us) snapshot.latency = std::chrono::microseconds(*circuit.latency_us);
    snapshot.relay_hops = circuit.path.empty() ? 0 : circuit.path.size() - 1;
    snapshot.emitted_blocks = circuit.emitted_blocks;
    snapshots.push_back(std::move(snapshot));
  }
  std::sort(snapshots.begin(), snapshots.end(),
            [](const CircuitSnapshot& a, const CircuitSnapshot& b) { return a.circuit_id < b.circuit_id; });
  return snapshots;
}

bool NetworkEngine::is_local_identity(std::string_view identity) const { return registry_.contains(identity); }

bool NetworkEngine::first_hop_lost(std::string_view relay_key) const {
  bool lost = false;
  relay_connections_->for_each([&](const std::string&, const RelayConnection& connection) {
    if (lost || connection.client.transport()->is_connected()) return;
    if (connection.client.relay_identity()->holds(relay_key)) lost = true;
  });
  return lost;
}

std::optional<receiver::live::LiveRegistration<NetworkEngine::PeerSessions>> NetworkEngine::live_registration(
    std::string_view identity) const {
  auto slot = identity_slot(identity);
  if (!slot) return std::nullopt;
  return receiver::live::LiveRegistration<PeerSessions>{slot->peer_sessions, slot->active.subscribe()};
}

// ---- notifications -----------------------------------------------------------------------------

void NetworkEngine::notify_log(std::string line) { notifier_.notify_log(std::move(line)); }

void NetworkEngine::notify_peer_log(std::string line, const std::source_location& site) {
  notifier_.notify_peer_log(std::move(line), site);
}

void NetworkEngine::notify_status(events::EngineStatus status) const { notifier_.notify_status(std::move(status)); }

void NetworkEngine::notify_identity(std::string_view identity, events::Notification notification) const {
  notifier_.notify_identity(identity, std::move(notification));
}

std::shared_ptr<events::IdentityEvents> NetworkEngine::listener_of(std::string_view identity) const {
  auto slot = identity_slot(identity);
  return slot ? slot->events : nullptr;
}

std::vector<std::pair<std::string, std::shared_ptr<events::IdentityEvents>>> NetworkEngine::registered() const {
  std::vector<std::pair<std::string, std::shared_ptr<events::IdentityEvents>>> listeners;
  registry_.for_each([&](const std::string& identity, const std::shared_ptr<IdentitySlot>& slot) {
    listeners.emplace_back(identity, slot->events);
  });
  return listeners;
}

// ---- the peer-session operations' view of the engine -------------------------------------------

std::optional<peer_sessions::RegisteredIdentity> NetworkEngine::registered_identity(std::string_view identity) const {
  auto slot = identity_slot(identity);
  if (!slot) return std::nullopt;
  return peer_sessions::RegisteredIdentity{*slot->signing_key, slot->peer_sessions, slot->active.subscribe()};
}

void NetworkEngine::for_each_registered_identity(
    const std::function<void(const std::string&, const std::shared_ptr<PeerSessionManager>&)>& f) const {
  registry_.for_each(
      [&](const std::string& identity, const std::shared_ptr<IdentitySlot>& slot) { f(identity, slot->peer_sessions); });
}

std::optional<peer_sessions::RelayConnectionView> NetworkEngine::relay_connection(std::string_view relay,
                                                                                  std::string_view identity) const {
  auto connection = relay_connections_->get(relay);
  if (!connection) return std::nullopt;
  peer_sessions::RelayConnectionView view{connection->client.transport(), std::nullopt};
  if (auto identity_view = connection->views->get(identity)) view.identity_view = std::move(*identity_view);
  return view;
}

}  // namespace korvane_client_lib::network
