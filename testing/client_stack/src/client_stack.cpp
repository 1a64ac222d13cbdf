/*
 * Holds one identity's registration and its current relay connection, and answers the peer-session
 * code's questions about both. attach dials, enters the route in the relay graph, publishes the
 * connection and then starts the stream loop; send_live hands over to the peer-session operations,
 * which get the stack itself as their host. lock_ is held just long enough to copy or swap state,
 * and awaits, transport closes and callbacks happen outside it. A peer can be learned only after
 * attach, since its edges lead to the attached relay.
 */
#include "client_stack/client_stack.hpp"

#include "korvane_client_lib/network/peer_sessions/live_send.hpp"
#include "korvane_client_lib/network/pool/dial.hpp"
#include "platform/net/ip.hpp"
#include "platform/runtime/runtime.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "relay_lib/transport/quic/client_config.hpp"

namespace client_stack {

namespace rt = platform::runtime;
using relay_lib::dht::routing::Node;

namespace client_stack_detail {

constexpr std::size_t DELIVERED_CAPACITY = 4'096;
constexpr std::uint64_t LINK_LATENCY = 1;

}  // namespace client_stack_detail

// Members are initialized in the order the header declares them: identity_ is derived from key_,
// and state_ is built from circuits_, so those two must stay declared first. The initializers read
// key_ because the parameter has been moved from. access_ starts with a controller from an empty
// configuration, so the receive path can dereference it from the start.
ClientStack::ClientStack(std::shared_ptr<const relay_lib::config::NetworkConfig> config,
                         relay_lib::crypto::SigningKey key)
    : circuits_(relay_lib::circuit::CircuitManager::create(std::move(config), rt::clock())),
      key_(std::move(key)),
      identity_(relay_lib::crypto::AsymCrypt::verifying_key_to_string(key_.verifying_key())),
      bandwidth_{std::make_shared<client::DownloadPacingBudget>(rt::clock()), client::UploadPacingBudget::create()},
      state_(circuits_),
      registration_{*client::PeerSessionManager::create(key_, rt::clock()), rt::watch::channel(true).first},
      access_(std::make_shared<const relay_lib::access_control::AccessController>(
          relay_lib::access_control::AccessController::from_config({}))),
      delivered_(rt::mpsc::channel<korvane_client_lib::live_payload::LivePayload>(client_stack_detail::DELIVERED_CAPACITY)) {}

std::shared_ptr<ClientStack> ClientStack::create(std::shared_ptr<const relay_lib::config::NetworkConfig> config) {
  auto key = relay_lib::crypto::AsymCrypt::generate_key_pair_signing().first;
  // The constructor is private, which rules out make_shared. The object must be owned by a
  // shared_ptr, because attach and weak_host rely on weak_from_this.
  return std::shared_ptr<ClientStack>(new ClientStack(std::move(config), std::move(key)));
}

ClientStack::~ClientStack() { shutdown(); }

std::shared_ptr<client::PeerSessionManager> ClientStack::sessions() const {
  std::lock_guard guard(lock_);
  return registration_.sessions;
}

std::optional<client::RelayClient> ClientStack::client() const {
  std::lock_guard guard(lock_);
  if (!connection_) return std::nullopt;
  return connection_->client;
}

// connection_ is touched only after both the dial and the attachment have succeeded, so a failed
// call returns its error and leaves the earlier connection in place.
rt::Task<std::expected<void, std::string>> ClientStack::attach(veltra_proto::SocketAddress relay) {
  auto quic = client::QuicClient::new_with_client_config(relay_lib::transport::quic::make_client_config());
  if (!quic) co_return std::unexpected(quic.error().message);
  std::vector<veltra_proto::SocketAddress> addresses;
  addresses.push_back(relay);
  auto connected = co_await korvane_client_lib::network::pool::connect_resolved(*quic, std::move(addresses));
  if (!connected) co_return std::unexpected(korvane_client_lib::network::pool::to_string(connected.error()));
  // Taken once and used for both the attachment and the stored connection, so the two name the
  // same manager even if reregister runs during the await.
  auto sessions = this->sessions();
  auto attached = co_await client::RelayClient::attach_with_bandwidth_state(
      std::move(*quic), platform::net::to_string(relay), bandwidth_, key_, circuits_, sessions);
  if (!attached) co_return std::unexpected(attached.error().text());
  auto& [relay_client, transport] = *attached;
  const std::string relay_identity = *relay_client.relay_identity()->get();
  circuits_->write_relay_graph([&](relay_lib::routing::flow_net::FlowNetwork& graph) {
    graph.update_node(Node::create(identity_, "0.0.0.0", 0, relay_lib::dht::routing::CLIENT_NODE));
    graph.update_node(Node::create(relay_identity, "127.0.0.1", relay.port, relay_lib::dht::routing::RELAY_NODE));
    // Edges have a direction, so the link is entered once each way.
    graph.add_edge(identity_, relay_identity, relay_lib::routing::flow_net::EDGE_CAPACITY, client_stack_detail::LINK_LATENCY);
    graph.add_edge(relay_identity, identity_, relay_lib::routing::flow_net::EDGE_CAPACITY, client_stack_detail::LINK_LATENCY);
  });
  circuits_->bump_topology_generation();

  std::optional<Connection> replaced;
  {
    std::lock_guard guard(lock_);
    // Swapped in a single step under the lock, so a reader sees either the old connection or the
    // new one, complete with its relay, client and manager.
    replaced = std::exchange(connection_, Connection{relay_identity, transport, relay_client, sessions});
  }
  if (replaced) replaced->transport->close();
  replaced.reset();  // outside the lock: the old view's teardown runs here
  // The loop gets a weak reference because loops_ belongs to the stack; a strong one would form a
  // cycle and the destructor would not run.
  if (read_streams_) loops_.spawn(accept_streams(weak_from_this(), transport));
  co_return std::expected<void, std::string>();
}

// Without a connection this does nothing. The edges go to the relay attached at the time of the
// call, and attach adds only the stack's own edges, so after moving to another relay the peers
// must be learned again.
void ClientStack::learn_peer(const std::string& peer) {
  std::optional<std::string> relay;
  {
    std::lock_guard guard(lock_);
    if (connection_) relay = connection_->relay;
  }
  if (!relay) return;
  circuits_->write_relay_graph([&](relay_lib::routing::flow_net::FlowNetwork& graph) {
    graph.update_node(Node::create(peer, "0.0.0.0", 0, relay_lib::dht::routing::CLIENT_NODE));
    graph.add_edge(peer, *relay, relay_lib::routing::flow_net::EDGE_CAPACITY, client_stack_detail::LINK_LATENCY);
    graph.add_edge(*relay, peer, relay_lib::routing::flow_net::EDGE_CAPACITY, client_stack_detail::LINK_LATENCY);
  });
  circuits_->bump_topology_generation();
}

// The connection keeps the manager it was attached with, so from here until the next attach
// receive_plain refuses peer-session control because the two managers differ.
void ClientStack::reregister() {
  auto sessions = *client::PeerSessionManager::create(key_, rt::clock());
  std::optional<Registration> old;
  {
    std::lock_guard guard(lock_);
    old.emplace(std::exchange(registration_, Registration{std::move(sessions), rt::watch::channel(true).first}));
  }
  // Sent after the lock is released, so whoever reacts to it can call back into the stack, whose
  // mutex is not recursive.
  old->live.send(false);
}

// May be called repeatedly: a second call finds no connection to close, and the destructor relies
// on that. The loops are stopped before the connection is taken away, and packets still being
// handled find no client and are dropped.
void ClientStack::shutdown() {
  loops_.abort_all();
  std::optional<Connection> closed;
  {
    std::lock_guard guard(lock_);
    closed = std::exchange(connection_, std::nullopt);
  }
  if (closed) closed->transport->close();
  circuits_->abort_verification_tasks();
  std::lock_guard guard(state_.answer_lock);
  state_.answer_tasks.abort_all();
}

// Not a coroutine itself; it returns the operation's task. The stack is passed as *this without a
// shared_ptr, so the caller keeps it alive until the task has finished.
rt::Task<std::expected<relay_lib::circuit::CircuitId, EngineError>> ClientStack::send_live(
    std::string peer, std::vector<std::uint8_t> payload) {
  return peer_sessions::send_live_session(*this, identity_, std::move(peer), std::move(payload));
}

std::vector<std::string> ClientStack::refusals() const {
  std::lock_guard guard(lock_);
  return refusals_;
}

std::vector<std::string> ClientStack::log_lines() const {
  std::lock_guard guard(lock_);
  return log_lines_;
}

void ClientStack::set_live_sender_access(const relay_lib::config::AccessControlConfig& config) {
  auto access = std::make_shared<const relay_lib::access_control::AccessController>(
      relay_lib::access_control::AccessController::from_config(config));
  // The controller is built before locking and replaced whole. A check already running keeps the
  // one it fetched through its shared_ptr.
  std::lock_guard guard(lock_);
  access_ = std::move(access);
}

std::shared_ptr<const relay_lib::access_control::AccessController> ClientStack::access() const {
  std::lock_guard guard(lock_);
  return access_;
}

void ClientStack::refuse(std::string text) {
  counters_.refused.fetch_add(1);
  std::lock_guard guard(lock_);
  refusals_.push_back(std::move(text));
}

void ClientStack::notify_log(std::string line) {
  std::lock_guard guard(lock_);
  log_lines_.push_back(std::move(line));
}

std::optional<peer_sessions::RegisteredIdentity> ClientStack::registered_identity(std::string_view identity) const {
  if (identity != identity_) return std::nullopt;
  std::lock_guard guard(lock_);
  // Manager and liveness watch are read under one lock, so they belong to the same registration,
  // and a later reregister turns exactly this watch false.
  return peer_sessions::RegisteredIdentity{key_, registration_.sessions, registration_.live.subscribe()};
}

void ClientStack::for_each_registered_identity(
    const std::function<void(const std::string&, const std::shared_ptr<client::PeerSessionManager>&)>& f) const {
  // sessions() has released the lock by the time f runs, so f may call the stack.
  f(identity_, sessions());
}

// Another relay, or no connection, gives nothing. The right relay with a foreign identity gives
// the transport alone; with the stack's own identity the view also carries the client and the
// manager it was attached with, which may be older than the registered one.
std::optional<peer_sessions::RelayConnectionView> ClientStack::relay_connection(std::string_view relay,
                                                                                std::string_view identity) const {
  std::lock_guard guard(lock_);
  if (!connection_ || connection_->relay != relay) return std::nullopt;
  peer_sessions::RelayConnectionView view{connection_->transport, std::nullopt};
  if (identity == identity_) view.identity_view = peer_sessions::RelayIdentityView{connection_->client, connection_->attached_with};
  return view;
}

// Limited to circuits this identity owns through the attached relay; a foreign identity or a
// missing connection makes the call do nothing.
void ClientStack::request_route_verifications(std::string_view identity) {
  auto connection = client();
  if (!connection || identity != identity_) return;
  auto relay = connection->relay_identity()->get();
  if (!relay) return;
  const relay_lib::routing::flow_net::IdentitySet owners{identity_};
  const relay_lib::routing::flow_net::IdentitySet relays{*relay};
  const relay_lib::circuit::health::VerificationScope scope{owners, relays};
  for (auto& due : circuits_->circuits_due_for_verification(scope, platform::Duration::zero(), rt::now())) {
    relay_lib::circuit::session_verification::VerificationProbe probe{due.circuit_id, connection->verification_transport(),
                                                                       due.timeout, key_, false};
    // The lambda captures nothing and takes its state as parameters, because parameters are moved
    // into the coroutine frame, while captures would die with the temporary lambda at the end of
    // this statement.
    circuits_->spawn_verification_task([](std::shared_ptr<relay_lib::circuit::CircuitManager> circuits,
                                          relay_lib::circuit::session_verification::VerificationProbe probe,
                                          std::string owner) -> rt::Task<void> {
      (void)co_await circuits->probe_with_slot(std::move(probe), std::move(owner));
    }(circuits_, std::move(probe), std::move(due.owner)));
  }
}

}  // namespace client_stack
