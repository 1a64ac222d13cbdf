// One relay address becomes a registered relay connection: underlay, QUIC connect, identity
// attach, route confirmation of every registered identity, ownership of the relay key,
// registration under the address, alias and key, the link in the relay graph and the
// receive task. Detachment undoes it for one connection only, never for a newer one that
// took its keys over.

#include <algorithm>
#include <set>

#include "korvane_client_lib/network/engine.hpp"
#include "korvane_client_lib/network/pool/dial.hpp"
#include "network/engine_internals.hpp"
#include "network/format_line.hpp"
#include "network/pool/duration_text.hpp"
#include "network/receiver/receive_task.hpp"
#include "platform/log.hpp"
#include "platform/net/ip.hpp"
#include "platform/runtime/time.hpp"

namespace korvane_client_lib::network {

namespace rt = platform::runtime;
using backoff::RelayFailureKind;
using relay_lib::dht::routing::Node;

namespace connect_detail {

// Limits the relay handshake alone; preparation and dialing are limited by the QUIC idle timeout.
inline constexpr platform::Duration ATTACH_TIMEOUT = std::chrono::seconds(15);
// The same for every link recorded here, so in the graph these links differ by their connect time
// and not by capacity.
inline constexpr std::uint64_t LINK_CAPACITY = 1'000'000;

// Frees the address in the connecting set on every way out of an attempt.
class ConnectingSlot {
 public:
  // Make one only after the insert into the connecting set has succeeded. The destructor erases
  // the address without asking who put it there, so a slot made by a losing attempt would free the
  // winner's entry.
  ConnectingSlot(std::shared_ptr<NetworkEngine> engine, std::string relay)
      : engine_(std::move(engine)), relay_(std::move(relay)) {}
  ConnectingSlot(const ConnectingSlot&) = delete;
  ConnectingSlot& operator=(const ConnectingSlot&) = delete;
  ~ConnectingSlot() { EngineInternals::connecting(*engine_).erase(relay_); }

 private:
  std::shared_ptr<NetworkEngine> engine_;
  std::string relay_;
};

// Gives 0 when there is no connection. Code that records the id checks for a connection first, so
// that 0 is not stored as if it were one.
std::uint64_t stable_id(const client::RelayClient& client) {
  const auto& connection = client.transport()->connection();
  return connection ? connection->stable_id() : 0;
}

// An entry still names this connection: it is the one to remove.
bool same_connection(const RelayConnection& entry, std::uint64_t connection) {
  // An entry without a connection matches no id, not even 0, so this does not go through
  // stable_id.
  const auto& current = entry.client.transport()->connection();
  return current && current->stable_id() == connection;
}

// For attempts given up after the handshake: no receive task exists yet that could detach them, so
// the transport and its bandwidth policy are cleared by hand.
void abandon(const client::RelayClient& client) {
  client.transport()->close();
  client.clear_bandwidth_policy_on_disconnect();
}

// Rounds down and stops at zero: 1.9 ms gives 1, and a negative duration gives 0 instead of
// wrapping to a huge number.
std::uint64_t saturating_ms(platform::Duration elapsed) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

rt::Task<std::expected<QuicClient, pool::DialError>> dial(std::shared_ptr<Dialer> dialer, std::string relay,
                                                          QuicConfig quic) {
  if (dialer) co_return co_await dialer->dial(std::move(relay), std::move(quic));
  co_return co_await pool::dial_directly(std::move(relay), std::move(quic));
}

}  // namespace connect_detail

// True means the relay can be reached, over an earlier connection, this one, or a duplicate's
// owner. False covers failures, but also backoff, shutdown and another attempt already under way.
rt::Task<bool> NetworkEngine::connect_to(std::shared_ptr<NetworkEngine> engine, std::string relay) {
  using connect_detail::abandon;
  if (engine->is_shutting_down()) co_return false;
  auto existing = engine->relay_connections_->get(relay);
  if (existing && existing->client.transport()->is_connected()) co_return true;
  if (existing) {
    // Tests the entry again while erasing, because a live connection may have replaced the dead
    // one since the lookup; that one must stay.
    engine->relay_connections_->erase_if(
        relay, [](const RelayConnection& entry) { return !entry.client.transport()->is_connected(); });
    existing.reset();
  }
  // Admits one attempt per address. The slot follows directly, so each return after it, at
  // whatever await, frees the address again.
  if (!engine->connecting_.insert(relay, std::monostate{})) co_return false;
  const connect_detail::ConnectingSlot slot(engine, relay);
  if (engine->backoff_remaining(relay)) co_return false;
  auto attach_identity = engine->any_identity();
  if (!attach_identity) co_return false;
  // The identity may have been removed since it was picked, so its slot can be missing.
  auto attach_slot = engine->identity_slot(attach_identity->first);
  if (!attach_slot) co_return false;
  const std::string& attach_text = attach_identity->first;

  const platform::Instant start = rt::now();
  auto established = co_await engine->establish_relay_transport(relay, attach_slot->signing_key,
                                                                attach_slot->peer_sessions, attach_slot->bandwidth());
  if (!established) {
    engine->report_connect_failure(relay, established.error().error, established.error().kind);
    co_return false;
  }
  client::RelayClient client = std::move(*established);
  // Shutdown may have begun during the awaits above. The client is not registered anywhere yet, so
  // it has to be closed here.
  if (engine->is_shutting_down()) {
    abandon(client);
    co_return false;
  }
  const std::uint64_t connect_ms = connect_detail::saturating_ms(rt::now() - start);
  // One shared map goes to the announcements, the connection record and the receive task, so a
  // view added later is seen by all of them.
  auto views = std::make_shared<IdentityViewMap>();
  views->insert_or_assign(attach_text, RelayIdentityView{client, attach_slot->peer_sessions});
  engine->notify_log(format_line("QUIC connected to relay {} in {}ms; confirming identity routes", relay, connect_ms));

  auto confirmed = co_await engine->announce_all_identities(client, views);
  if (!confirmed) {
    abandon(client);
    engine->report_connect_failure(relay, "identity route confirmation failed: " + to_string(confirmed.error()),
                                   RelayFailureKind::Relay);
    co_return false;
  }
  // Backoff ends only here, after the identity routes were answered for. A relay that accepts QUIC
  // but confirms nobody keeps its backoff.
  engine->backoff_table_->erase(relay);

  // The connection can be lost while identities are announced. Testing it before the id is read
  // keeps a dead client out of the pool.
  if (!client.transport()->connection()) {
    abandon(client);
    engine->notify_log(format_line("Relay {} lost its QUIC connection before registration", relay));
    co_return false;
  }
  const std::uint64_t connection_id = connect_detail::stable_id(client);
  std::optional<std::string> relay_key = client.relay_identity()->get();
  // An empty key counts as none; otherwise relays without a key would all compete for the same
  // empty pool entry.
  if (relay_key && relay_key->empty()) relay_key.reset();
  const RelayConnection record{client, views, connect_ms};
  // Claimed before the address is registered. When another live connection owns the key, the claim
  // has already pointed this address at it, so closing the new client still leaves the relay
  // reachable.
  if (relay_key && !engine->claim_relay_owner(relay, *relay_key, record, connection_id)) {
    abandon(client);
    co_return true;
  }
  engine->relay_connections_->insert_or_assign(relay, record);
  engine->known_relays_.insert_or_assign(relay, std::monostate{});
  engine->notify_log(format_line("Relay {} connected; {} identity route(s) confirmed", relay, confirmed->size()));

  for (const std::string& identity : *confirmed) {
    engine->notify_identity(identity, events::notification::status(events::engine_status::RelayConnected{relay, connect_ms}));
    // Can be empty if the identity was registered again after its confirmation; the bandwidth
    // notice is then skipped.
    if (auto identity_client = engine->current_identity_client(*views, identity)) {
      if (auto notified = engine->notify_bandwidth_assignment(identity, *identity_client); !notified) {
        engine->notify_log(format_line("Authenticated bandwidth state unavailable: {}", notified.error().text()));
      }
    }
    // Cleared for confirmed identities only; those that failed or changed keep their pending
    // announcement.
    engine->pending_announcements_.erase(identity);
  }
  engine->relay_connected_.notify_waiters();

  RelayAliases aliases{relay, std::nullopt, relay_key, connection_id};
  const std::string remote = platform::net::to_string(client.transport()->connection()->remote_address());
  // They differ when, for example, the relay was given by host name. The record is then stored
  // under the remote address too, and the alias tells detachment about that second key.
  if (remote != relay) {
    engine->relay_connections_->insert_or_assign(remote, record);
    aliases.alias = remote;
  }
  std::vector<std::string> identities = *confirmed;
  // The attaching identity may be in the list already; detachment filters out duplicates.
  identities.push_back(attach_text);
  engine->track_receiver_task(receiver::relay_receive_task(
      engine, ReceiveTaskContext{client, views, aliases, std::move(identities), engine->settings().payload_cipher}));
  if (relay_key) engine->record_relay_link(relay, *relay_key, attach_text, client, connect_ms);
  // Raised before the notification, so that whoever wakes up sees the new generation.
  engine->circuits_->bump_topology_generation();
  engine->topology_changed_.notify_one();
  co_return true;
}

// Runs up to three steps, each with its own limit: the dialer's preparation if there is a dialer,
// the dial, and the handshake. Failures of the first two are charged to the path, failures of the
// handshake to the relay.
rt::Task<std::expected<client::RelayClient, NetworkEngine::TransportFailure>> NetworkEngine::establish_relay_transport(
    std::string relay, std::shared_ptr<const relay_lib::crypto::SigningKey> signing_key,
    std::shared_ptr<PeerSessionManager> peer_sessions, client::SharedBandwidthState bandwidth) {
  const QuicConfig quic = network_->quic;
  // Applies to preparation and dial separately. With an idle timeout of 30000 ms and a dialer, the
  // worst case is 30 + 30 + 15 = 75 seconds.
  const platform::Duration transport_timeout = std::chrono::milliseconds(quic.idle_timeout_ms);
  const std::shared_ptr<Dialer> dialer = settings_.dialer;
  if (dialer) {
    auto preparation = dialer->prepare(relay);
    auto prepared = co_await rt::timeout(transport_timeout, std::move(preparation));
    if (!prepared) {
      co_return std::unexpected(TransportFailure{
          "relay underlay preparation timed out after " + pool::duration_text(transport_timeout), RelayFailureKind::Path});
    }
    if (!*prepared) co_return std::unexpected(TransportFailure{pool::to_string(prepared->error()), RelayFailureKind::Path});
  }
  auto dialing = connect_detail::dial(dialer, relay, quic);
  auto dialed = co_await rt::timeout(transport_timeout, std::move(dialing));
  // An empty outer result is a timeout; the inner one carries the dialer's own error. The
  // handshake below is unpacked in the same way.
  if (!dialed) {
    co_return std::unexpected(
        TransportFailure{"relay connect timed out after " + pool::duration_text(transport_timeout), RelayFailureKind::Path});
  }
  if (!*dialed) co_return std::unexpected(TransportFailure{pool::to_string(dialed->error()), RelayFailureKind::Path});
  auto attaching = client::RelayClient::attach_with_bandwidth_state(std::move(**dialed), relay, std::move(bandwidth),
                                                                    *signing_key, circuits_, std::move(peer_sessions));
  auto attached = co_await rt::timeout(connect_detail::ATTACH_TIMEOUT, std::move(attaching));
  if (!attached) {
    co_return std::unexpected(TransportFailure{
        "relay handshake unanswered after " + pool::duration_text(connect_detail::ATTACH_TIMEOUT), RelayFailureKind::Relay});
  }
  if (!*attached) co_return std::unexpected(TransportFailure{(*attached).error().text(), RelayFailureKind::Relay});
  co_return std::move((**attached).first);
}

rt::Task<std::expected<std::vector<std::string>, AnnounceError>> NetworkEngine::announce_all_identities(
    client::RelayClient client, std::shared_ptr<IdentityViewMap> views) {
  std::vector<std::string> identities;
  // Names are copied out first, because each confirmation suspends and the registry may change
  // meanwhile. The sort makes the order the same on each run.
  registry_.for_each([&](const std::string& identity, const std::shared_ptr<IdentitySlot>&) { identities.push_back(identity); });
  std::sort(identities.begin(), identities.end());
  if (identities.empty()) co_return std::unexpected(AnnounceError{AnnounceError::Kind::NoIdentity});
  std::vector<std::string> confirmed;
  std::optional<std::string> last_error;
  for (const std::string& identity : identities) {
    auto slot = identity_slot(identity);
    // Unregistered since the copy was made: neither confirmed nor failed.
    if (!slot) continue;
    auto confirmation = co_await confirm_identity_route(client, views, identity, slot->signing_key,
                                                        slot->peer_sessions, slot->bandwidth());
    switch (confirmation.first) {
      case RouteConfirmation::Confirmed: confirmed.push_back(identity); break;
      // Not counted as a failure, since the relay is not at fault; last_error stays as it was.
      case RouteConfirmation::IdentityChanged:
        notify_log(format_line("Relay {} route confirmation for {} deferred: identity re-registered",
                               client.relay_address(), identity_preview(identity)));
        break;
      case RouteConfirmation::Failed:
        notify_log(format_line("Relay {} did not confirm identity route for {}: {}", client.relay_address(),
                               identity_preview(identity), confirmation.second));
        last_error = std::move(confirmation.second);
        break;
    }
  }
  // Fails only if nobody was confirmed and at least one identity was refused. One confirmed and
  // two failed is a success with one name; if all were re-registered meanwhile, the result is a
  // success with an empty list.
  if (confirmed.empty() && last_error) {
    co_return std::unexpected(AnnounceError{AnnounceError::Kind::NotConfirmed, std::move(*last_error)});
  }
  co_return confirmed;
}

bool NetworkEngine::claim_relay_owner(std::string_view relay, const std::string& relay_key,
                                      const RelayConnection& connection, std::uint64_t connection_id) {
  std::optional<RelayConnection> owner;
  // Test and claim share one compute call; a lookup followed by an insert would leave a gap in
  // which another connection could take the key.
  relay_connections_->compute(relay_key, [&](std::optional<RelayConnection>& entry) {
    // Only a live entry of a different connection keeps the key. A missing or dead entry, or this
    // connection's own, is overwritten.
    if (entry && entry->client.transport()->is_connected() && entry->client.transport()->connection() &&
        connect_detail::stable_id(entry->client) != connection_id) {
      owner = *entry;
      return;
    }
    entry = connection;
  });
  if (!owner) return true;
  notify_log(format_line("Relay {} at {} is already connected via {}; closing the duplicate endpoint",
                         identity_preview(relay_key), relay, owner->client.relay_address()));
  // The address now leads to the owner's record, so the next connect to it finds a live connection
  // and does not dial again.
  relay_connections_->insert_or_assign(std::string(relay), std::move(*owner));
  return false;
}

void NetworkEngine::record_relay_link(std::string_view relay, const std::string& relay_key, const std::string& identity,
                                      const client::RelayClient& client, std::uint64_t connect_ms) {
  // Stays in place only when there is neither a live connection nor an address that can be parsed.
  std::string address = "0.0.0.0";
  std::uint16_t port = 0;
  std::optional<std::string> host_name;
  const auto parsed = platform::net::parse_socket_addr_padded_port(relay);
  // The remote address of the connection is preferred to the configured text, which may be a name.
  if (const auto& connection = client.transport()->connection()) {
    const auto remote = connection->remote_address();
    address = veltra_proto::to_string(remote.ip);
    port = remote.port;
  } else if (parsed) {
    address = veltra_proto::to_string(parsed->ip);
    port = parsed->port;
  }
  if (!parsed) {
    // Cuts at the last colon: "relay:443" gives "relay", and a text without a colon is kept whole.
    const auto colon = relay.rfind(':');
    host_name = std::string(colon == std::string_view::npos ? relay : relay.substr(0, colon));
  }
  Node relay_node = Node::create(relay_key, address, port, relay_lib::dht::routing::RELAY_NODE, circuits_->clock());
  relay_node.hostname = std::move(host_name);
  const Node identity_node = Node::create(identity, "0.0.0.0", 0, relay_lib::dht::routing::CLIENT_NODE, circuits_->clock());
  // Nodes and edges go in under one write, nodes first, with an edge each way at the measured
  // connect time.
  circuits_->write_relay_graph([&](relay_lib::routing::flow_net::FlowNetwork& graph) {
    graph.update_node(relay_node);
    graph.update_node(identity_node);
    graph.add_edge(identity, relay_key, connect_detail::LINK_CAPACITY, connect_ms);
    graph.add_edge(relay_key, identity, connect_detail::LINK_CAPACITY, connect_ms);
  });
}

// Removes one connection's pool entries, then repairs what depended on the relay key, then tells
// the identities. Each removal tests the connection id, so a newer connection under the same key
// is left alone.
void NetworkEngine::detach_relay_connection(const RelayAliases& aliases, const std::vector<std::string>& identities,
                                            const IdentityViewMap& views, bool locally_closed) {
  std::vector<std::string> affected;
  std::set<std::string, std::less<>> seen;
  for (const std::string& identity : identities) {
    // The set drops repeats while the vector keeps first-seen order. Identities found only in the
    // view map are added after the listed ones.
    if (seen.insert(identity).second) affected.push_back(identity);
  }
  views.for_each([&](const std::string& identity, const RelayIdentityView&) {
    if (seen.insert(identity).second) affected.push_back(identity);
  });
  const auto ours = [&](const RelayConnection& entry) { return connect_detail::same_connection(entry, aliases.connection); };

  bool removed = relay_connections_->erase_if(aliases.relay, ours).has_value();
  if (aliases.alias && relay_connections_->erase_if(*aliases.alias, ours)) removed = true;
  const std::size_t before = relay_connections_->size();
  // Sweeps up this connection's entries under other addresses, such as those a duplicate claim
  // pointed at it. The relay key is spared on purpose: the step below must find it to learn
  // whether this connection still owned the relay.
  relay_connections_->retain([&](const std::string& key, const RelayConnection& entry) {
    return (aliases.relay_key && key == *aliases.relay_key) || !ours(entry);
  });
  if (relay_connections_->size() != before) removed = true;

  // False when another connection has taken the key over; graph links and circuits then belong to
  // that one and stay.
  if (aliases.relay_key && relay_connections_->erase_if(*aliases.relay_key, ours)) {
    removed = true;
    std::optional<RelayConnection> survivor;
    relay_connections_->for_each([&](const std::string&, const RelayConnection& entry) {
      if (survivor || !entry.client.transport()->is_connected() || ours(entry)) return;
      // Another live connection to the same relay takes over the key, so neither the links nor the
      // circuits through that relay are removed.
      if (entry.client.relay_identity()->holds(*aliases.relay_key)) survivor = entry;
    });
    if (survivor) {
      relay_connections_->insert_or_assign(*aliases.relay_key, std::move(*survivor));
    } else {
      circuits_->write_relay_graph([&](relay_lib::routing::flow_net::FlowNetwork& graph) {
        for (const std::string& identity : affected) {
          graph.remove_edge(identity, *aliases.relay_key);
          graph.remove_edge(*aliases.relay_key, identity);
        }
      });
      const std::size_t circuits_removed = circuits_->remove_circuits_with_first_hop(*aliases.relay_key);
      // Raised even if no circuit was removed, because the graph has lost its links. Waiters are
      // woken only when circuits went away.
      circuits_->bump_topology_generation();
      if (circuits_removed > 0) {
        settle_stale_pending_acks();
        topology_changed_.notify_one();
      }
      notify_log(format_line("Relay {} disconnected; removed {} dependent circuit(s)",
                             identity_preview(*aliases.relay_key), circuits_removed));
    }
  }
  // Nothing in the pool named this connection, for instance on a second detach: no failure is
  // recorded and no status goes out.
  if (!removed) return;
  for (const std::string& identity : affected) {
    // Takes this connection out of the pacing of each affected identity that still has a slot.
    if (auto slot = identity_slot(identity)) slot->download_pacing->update_relay(aliases.connection, std::nullopt);
  }
  maintenance_wakeup_.notify_one();
  // Closing on our own side is not held against the relay; only a loss from outside counts as a
  // path failure.
  if (!locally_closed) record_relay_failure(aliases.relay, RelayFailureKind::Path);
  // Every detach reaches every identity: listeners count their relays by it.
  const std::size_t connected = connected_relay_count();
  if (connected > 0) notify_log(format_line("Relay {} disconnected but {} others remain", aliases.relay, connected));
  notify_status(events::engine_status::RelayDisconnected{aliases.relay});
}

}  // namespace korvane_client_lib::network
