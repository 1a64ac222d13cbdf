// Announcement: a registered identity is authenticated on every connected relay by the
// channel handshake, its view is published on the connection and its route is written into
// the relay graph. The task retries after each completed relay connection until one relay
// confirmed the identity.

#include <algorithm>
#include <unordered_set>

#include "korvane_client_lib/network/engine.hpp"
#include "network/engine_internals.hpp"
#include "network/format_line.hpp"
#include "platform/log.hpp"

namespace korvane_client_lib::network {

namespace rt = platform::runtime;
using relay_lib::dht::routing::Node;

namespace announce_detail {

inline constexpr std::uint64_t LINK_CAPACITY = 1'000'000;
// The gossip links in control.cpp use the same capacity but a latency of 10, so a link confirmed
// by authentication is entered as the faster one.
inline constexpr std::uint64_t LINK_LATENCY = 1;

struct AnnouncementTarget {
  std::string relay;
  client::RelayClient client;
  std::shared_ptr<IdentityViewMap> views;
};

// Each wake-up starts again from the pending check, so an identity taken out of the pending set
// while the task waits ends it without another announcement.
rt::Task<void> announcement_task(std::shared_ptr<NetworkEngine> engine, std::string identity) {
  for (;;) {
    // Made before the check, so that a connection completed meanwhile still wakes it.
    auto relay_connected = engine->relay_connected().notified();
    relay_connected.enable();
    if (!EngineInternals::pending_announcements(*engine).contains(identity)) co_return;
    auto announced = co_await engine->announce_identity_to_relays(identity);
    if (!announced) {
      engine->notify_log(
          format_line("Identity route announcement failed for {}: {}", identity_preview(identity),
                      to_string(announced.error())));
      co_await std::move(relay_connected);
      continue;
    }
    // Zero means there was no connected relay to ask. When relays were asked and none confirmed,
    // announce_identity_to_relays returns an error instead.
    if (*announced == 0) {
      co_await std::move(relay_connected);
      continue;
    }
    // The status goes out for each relay in the snapshot, while the bandwidth notice needs a
    // current client for this identity on that relay's connection. A failed bandwidth notice is
    // logged and does not undo the announcement.
    for (const auto& [relay, connect_ms] : engine->connected_relay_snapshot()) {
      std::optional<client::RelayClient> identity_client;
      if (auto connection = engine->relay_connections().get(relay)) {
        identity_client = engine->current_identity_client(*connection->views, identity);
      }
      engine->notify_identity(identity, events::notification::status(events::engine_status::RelayConnected{relay, connect_ms}));
      if (identity_client) {
        if (auto notified = engine->notify_bandwidth_assignment(identity, *identity_client); !notified) {
          engine->notify_log(format_line("Authenticated bandwidth state unavailable: {}", notified.error().text()));
        }
      }
    }
    // The identity leaves the pending set only after a confirmation, so a failed round keeps it
    // there for the next pass.
    EngineInternals::pending_announcements(*engine).erase(identity);
    engine->topology_changed().notify_one();
    co_return;
  }
}

}  // namespace announce_detail

// Starts the work and returns at once. The task holds its own shared pointer, so the engine stays
// alive while it runs. The identity must be in the pending set when the task first checks it, or
// nothing is announced.
void NetworkEngine::announce_identity(const std::shared_ptr<NetworkEngine>& engine, std::string identity) {
  if (engine->is_local_identity(identity)) {
    engine->notify_identity(identity, events::notification::status(events::engine_status::Announcing{}));
  }
  engine->spawn_tracked(announce_detail::announcement_task(engine, std::move(identity)));
}

// Asks the relays one after another and returns how many confirmed. A single confirmation makes
// the call a success: with three relays of which one confirms, the result is 1 and the other
// errors are not returned. If none confirms, the last error is.
rt::Task<std::expected<std::size_t, AnnounceError>> NetworkEngine::announce_identity_to_relays(std::string identity) {
  auto slot = identity_slot(identity);
  if (!slot) co_return std::unexpected(AnnounceError{AnnounceError::Kind::IdentityNotRegistered});
  std::vector<announce_detail::AnnouncementTarget> targets;
  std::unordered_set<std::uint64_t> seen;
  // Clients and view maps are copied out before any await, because the connection table may change
  // while a relay is being asked.
  relay_connections_->for_each([&](const std::string&, const RelayConnection& connection) {
    const auto& transport = connection.client.transport();
    if (!transport->is_connected() || !transport->connection()) return;
    // Entries that share one connection, recognized by its stable id, are asked once.
    if (!seen.insert(transport->connection()->stable_id()).second) return;
    targets.push_back({connection.client.relay_address(), connection.client, connection.views});
  });
  // Sorting by address fixes the order of requests, and with it which relay's error ends up as the
  // last one.
  std::sort(targets.begin(), targets.end(),
            [](const auto& a, const auto& b) { return a.relay < b.relay; });
  std::size_t count = 0;
  std::optional<AnnounceError> last_error;
  for (auto& target : targets) {
    // Each relay is asked with the key and session manager from the slot read at the start. The
    // callee compares that manager with the current slot to notice a registration that changed in
    // between.
    auto confirmation = co_await confirm_identity_route(target.client, target.views, identity, slot->signing_key,
                                                        slot->peer_sessions, slot->bandwidth());
    switch (confirmation.first) {
      case RouteConfirmation::Confirmed: ++count; break;
      case RouteConfirmation::IdentityChanged: last_error = AnnounceError{AnnounceError::Kind::IdentityChanged}; break;
      case RouteConfirmation::Failed:
        notify_log(format_line("Relay {} did not confirm identity route: {}", target.relay, confirmation.second));
        last_error = AnnounceError{AnnounceError::Kind::NotConfirmed,
                                   format_line("relay {} did not confirm identity route: {}", target.relay,
                                               confirmation.second)};
        break;
    }
  }
  if (count > 0) co_return count;
  if (last_error) co_return std::unexpected(std::move(*last_error));
  co_return 0;
}

// Reuses the identity's current client on this connection when there is one and authenticates
// otherwise. Publication runs in both cases, so a repeated announcement also rewrites the route in
// the graph.
rt::Task<std::pair<NetworkEngine::RouteConfirmation, std::string>> NetworkEngine::confirm_identity_route(
    client::RelayClient connection, std::shared_ptr<IdentityViewMap> views, std::string identity,
    std::shared_ptr<const relay_lib::crypto::SigningKey> signing_key, std::shared_ptr<PeerSessionManager> peer_sessions,
    client::SharedBandwidthState bandwidth) {
  std::optional<client::RelayClient> identity_client = current_identity_client(*views, identity);
  if (!identity_client) {
    auto authenticating =
        connection.authenticate_identity_view_with_bandwidth_state(*signing_key, peer_sessions, std::move(bandwidth));
    auto authenticated = co_await std::move(authenticating);
    if (!authenticated) {
      // The identity may have been removed or registered again during the await. The session
      // manager's pointer marks the registration: only if it is still the same does the failure
      // count as the relay's, otherwise the outcome is IdentityChanged.
      auto slot = identity_slot(identity);
      if (slot && slot->peer_sessions.get() == peer_sessions.get()) {
        co_return std::pair(RouteConfirmation::Failed, authenticated.error().text());
      }
      co_return std::pair(RouteConfirmation::IdentityChanged, std::string());
    }
    identity_client = std::move(*authenticated);
  }
  auto published = publish_confirmed_identity_view(*views, identity, *identity_client, peer_sessions);
  if (!published) co_return std::pair(RouteConfirmation::Failed, to_string(published.error()));
  if (!*published) co_return std::pair(RouteConfirmation::IdentityChanged, std::string());
  co_return std::pair(RouteConfirmation::Confirmed, std::string());
}

// Returns true once published, false when the identity's slot no longer holds peer_sessions, and
// an error when the relay's identity or connection is missing. All checks come before the first
// write, so a refusal leaves the graph and the views untouched.
std::expected<bool, AnnounceError> NetworkEngine::publish_confirmed_identity_view(
    IdentityViewMap& views, const std::string& identity, const client::RelayClient& client,
    const std::shared_ptr<PeerSessionManager>& peer_sessions) {
  // Held across the slot check and the writes, so that two publications cannot interleave theirs.
  std::lock_guard publication(publication_lock_);
  auto slot = identity_slot(identity);
  if (!slot || slot->peer_sessions.get() != peer_sessions.get()) return false;
  auto relay = client.relay_identity()->get();
  if (!relay || relay->empty()) return std::unexpected(AnnounceError{AnnounceError::Kind::RelayIdentityMissing});
  const auto& connection = client.transport()->connection();
  if (!connection) return std::unexpected(AnnounceError{AnnounceError::Kind::RelayDisconnected});
  const auto remote = connection->remote_address();
  const Node identity_node = Node::create(identity, "0.0.0.0", 0, relay_lib::dht::routing::CLIENT_NODE, circuits_->clock());
  const Node relay_node = Node::create(*relay, veltra_proto::to_string(remote.ip), remote.port,
                                       relay_lib::dht::routing::RELAY_NODE, circuits_->clock());
  // One write call enters both nodes and then an edge in each direction, so the route can be used
  // from the identity and toward it.
  circuits_->write_relay_graph([&](relay_lib::routing::flow_net::FlowNetwork& graph) {
    graph.update_node(identity_node);
    graph.update_node(relay_node);
    graph.add_edge(identity, *relay, announce_detail::LINK_CAPACITY, announce_detail::LINK_LATENCY);
    graph.add_edge(*relay, identity, announce_detail::LINK_CAPACITY, announce_detail::LINK_LATENCY);
  });
  // Both signals follow the graph write, so code that reacts to them finds the new edges.
  circuits_->bump_topology_generation();
  topology_changed_.notify_one();
  views.insert_or_assign(identity, RelayIdentityView{client, peer_sessions});
  return true;
}

}  // namespace korvane_client_lib::network
