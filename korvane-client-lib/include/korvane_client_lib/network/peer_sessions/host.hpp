#pragma once
// What the network engine's peer-session operations ask of the engine: its identity
// registry, its relay connections with the identities' views on them, its circuit manager
// and event log, and the state these operations keep in it (the route attempt ledger and
// the bounded answer tasks). The network engine implements this interface; the operations
// are free functions over it, each documented with the engine method it stands for.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "korvane_client_lib/client/relay_client.hpp"
#include "platform/runtime/join_set.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/watch.hpp"
#include "relay_lib/circuit/attempt_ledger.hpp"
#include "relay_lib/circuit/circuit_manager.hpp"
#include "relay_lib/crypto/keys.hpp"
#include "relay_lib/transport/peer_authentication.hpp"
#include "relay_lib/transport/quic_client.hpp"

namespace korvane_client_lib::network::peer_sessions {

using client::ClientError;
using client::RelayClient;
using relay_lib::circuit::CircuitId;
using relay_lib::circuit::CircuitManager;
using relay_lib::transport::peer_authentication::PeerSessionError;
using relay_lib::transport::peer_authentication::PeerSessionManager;
using relay_lib::transport::quic_client::QuicClient;

inline constexpr std::string_view LOG_TARGET = "korvane_client_lib::network::peer_sessions";
inline constexpr std::size_t ATTEMPT_LEDGER_CAPACITY = 32;
inline constexpr platform::Duration ATTEMPT_TIMEOUT = std::chrono::seconds(10);
inline constexpr std::size_t ANSWER_TASK_PERMITS = 32;

// Keyed by identity text followed by peer text (both of the fixed key-text length).
using AttemptLedger = relay_lib::circuit::attempt_ledger::RouteAttemptLedger<std::string>;

// What the peer-session operations keep in the engine: made with it, dropped with it.
class PeerSessionState {
 public:
  explicit PeerSessionState(std::shared_ptr<CircuitManager> circuit_manager)
      : attempts(std::move(circuit_manager), ATTEMPT_LEDGER_CAPACITY, ATTEMPT_TIMEOUT) {}

  AttemptLedger attempts;
  platform::runtime::Semaphore answer_permits{ANSWER_TASK_PERMITS};
  std::mutex answer_lock;
  platform::runtime::JoinSet<void> answer_tasks;  // under answer_lock
};

// A registered local identity, as the registry's slot holds it.
struct RegisteredIdentity {
  relay_lib::crypto::SigningKey signing_key;
  std::shared_ptr<PeerSessionManager> peer_sessions;
  // True while this registration is current; false once the identity is registered
  // again; closed when the slot goes.
  platform::runtime::watch::Receiver<bool> live;
};

// An identity's relay client on one connection, with the peer-session manager it was
// attached with.
struct RelayIdentityView {
  RelayClient client;
  std::shared_ptr<PeerSessionManager> peer_sessions;
};

// A relay connection of the engine, and what one identity holds on it.
struct RelayConnectionView {
  std::shared_ptr<QuicClient> transport;
  std::optional<RelayIdentityView> identity_view;
};

class PeerSessionHost {
 public:
  virtual ~PeerSessionHost() = default;

  virtual std::optional<RegisteredIdentity> registered_identity(std::string_view identity) const = 0;
  // Every registered identity with its current manager, one registry shard at a time
  // under its read lock; `f` runs while the identity's entry is held.
  virtual void for_each_registered_identity(
      const std::function<void(const std::string&, const std::shared_ptr<PeerSessionManager>&)>& f) const = 0;
  // The connection registered under the relay's identity text, with the identity's view.
  virtual std::optional<RelayConnectionView> relay_connection(std::string_view relay,
                                                              std::string_view identity) const = 0;
  virtual const std::shared_ptr<CircuitManager>& circuit_manager() const = 0;
  // An application log line to the identities' listeners.
  virtual void notify_log(std::string line) = 0;
  // The same for a line a relay or peer can cause at will: limited per call site.
  virtual void notify_peer_log(std::string line,
                               const std::source_location& site = std::source_location::current()) = 0;
  // Starts verification of the identity's due circuits, at most once per throttle window.
  virtual void request_route_verifications(std::string_view identity) = 0;
  virtual PeerSessionState& peer_session_state() = 0;
  // The engine itself, weakly: answer tasks must not keep a stopped engine alive.
  virtual std::weak_ptr<PeerSessionHost> weak_host() = 0;
};

// NetworkEngine::current_identity_client: the identity's client on the connection when
// its view there was attached with the identity's current manager.
std::optional<RelayClient> current_identity_client(const PeerSessionHost& engine, std::string_view relay,
                                                   std::string_view identity);

}  // namespace korvane_client_lib::network::peer_sessions
