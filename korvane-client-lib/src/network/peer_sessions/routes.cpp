/*
 * Finds the circuit and first hop client for peer session traffic, and keeps the ledger entries of
 * frames that await a reply. A route is tried at once and, if none is verified, awaited until a
 * deadline while the engine is asked for verifications. The first hop is resolved separately,
 * against the relay connection and the identity's present registration. Attempts are begun before
 * a send, then settled or released under the same identity and peer key.
 */
#include "korvane_client_lib/network/peer_sessions/routes.hpp"

#include <algorithm>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"

namespace korvane_client_lib::network::peer_sessions {

namespace routes_detail {

constexpr platform::Duration WAIT_LIMIT_CAP = std::chrono::seconds(10);

// Begin, settle and release all build their key here, identity first; a different order in one of
// them would miss the entry.
std::string attempt_key(std::string_view identity, std::string_view peer) {
  std::string key;
  key.reserve(identity.size() + peer.size());
  key.append(identity).append(peer);
  return key;
}

}  // namespace routes_detail

std::string to_string(const RouteError& error) {
  switch (error.kind()) {
    case RouteError::Kind::IdentityNotRegistered: return "route identity is not registered";
    case RouteError::Kind::PayloadSizeOverflow: return "payload size overflow";
    case RouteError::Kind::NoVerifiedRoute: return error.text();
    case RouteError::Kind::FirstHopUnknown: return "session circuit first hop is unavailable";
    case RouteError::Kind::FirstHopDisconnected: return "session circuit first hop is disconnected";
    case RouteError::Kind::IdentityMismatch: return "session circuit identity does not match its relay connection";
  }
  // Reached only if kind holds none of the listed values; the switch has no default, which lets
  // the compiler point out a missing case.
  return {};
}

std::string debug_string(const RouteError& error) {
  switch (error.kind()) {
    case RouteError::Kind::IdentityNotRegistered: return "IdentityNotRegistered";
    case RouteError::Kind::PayloadSizeOverflow: return "PayloadSizeOverflow";
    case RouteError::Kind::NoVerifiedRoute: return "NoVerifiedRoute(\"" + error.text() + "\")";
    case RouteError::Kind::FirstHopUnknown: return "FirstHopUnknown";
    case RouteError::Kind::FirstHopDisconnected: return "FirstHopDisconnected";
    case RouteError::Kind::IdentityMismatch: return "IdentityMismatch";
  }
  return {};
}

std::optional<RelayClient> current_identity_client(const PeerSessionHost& engine, std::string_view relay,
                                                   std::string_view identity) {
  auto registered = engine.registered_identity(identity);
  if (!registered) return std::nullopt;
  auto connection = engine.relay_connection(relay, identity);
  if (!connection || !connection->identity_view) return std::nullopt;
  // A view made under an earlier registration holds another manager. Its client is withheld,
  // though the relay connection itself may be up.
  if (connection->identity_view->peer_sessions != registered->peer_sessions) return std::nullopt;
  return std::move(connection->identity_view->client);
}

std::expected<std::pair<std::string, RelayClient>, RouteError> session_first_hop(const PeerSessionHost& engine,
                                                                                 const CircuitId& circuit_id,
                                                                                 std::string_view identity) {
  auto first = engine.circuit_manager()->circuit_first_hop(circuit_id);
  if (!first) return std::unexpected(RouteError::Kind::FirstHopUnknown);
  auto connection = engine.relay_connection(*first, identity);
  if (!connection || !connection->transport->is_connected()) return std::unexpected(RouteError::Kind::FirstHopDisconnected);
  auto client = current_identity_client(engine, *first, identity);
  // A stale or missing view is reported like a lost connection, so the caller sees
  // FirstHopDisconnected even when the transport is still up.
  if (!client) return std::unexpected(RouteError::Kind::FirstHopDisconnected);
  if (client->identity() != identity) return std::unexpected(RouteError::Kind::IdentityMismatch);
  return std::pair(std::move(*first), std::move(*client));
}

std::expected<RelayClient, RouteError> session_first_hop_client(const PeerSessionHost& engine,
                                                                const CircuitId& circuit_id, std::string_view identity) {
  auto first = session_first_hop(engine, circuit_id, identity);
  if (!first) return std::unexpected(first.error());
  return std::move(first->second);
}

std::expected<CircuitId, RouteError> try_verified_route(const PeerSessionHost& engine, std::string_view identity,
                                                        std::string_view peer, std::uint64_t payload_size) {
  // Looked up on every try, so a waiting caller notices when its identity is removed or gets
  // another signing key.
  auto registered = engine.registered_identity(identity);
  if (!registered) return std::unexpected(RouteError::Kind::IdentityNotRegistered);
  auto circuit = engine.circuit_manager()->select_session_circuit(
      peer, payload_size, client::DEFAULT_EXPRESS_DIFFICULTY, registered->signing_key, std::nullopt);
  // Keeps the selection's reason as text, which to_string later returns unchanged.
  if (!circuit) return std::unexpected(RouteError::no_verified_route(to_string(circuit.error())));
  return std::move(*circuit);
}

platform::Duration route_verification_wait_limit(const CircuitManager& circuit_manager) {
  // The shorter of the two wins: a verification timeout of 4 seconds gives 4, one of 30 seconds
  // gives 10.
  return std::min(circuit_manager.verification_timeout(), routes_detail::WAIT_LIMIT_CAP);
}

platform::runtime::Task<std::expected<CircuitId, RouteError>> await_verified_route(PeerSessionHost& engine,
                                                                                  std::string identity,
                                                                                  std::string peer,
                                                                                  std::uint64_t sealed_size) {
  namespace rt = platform::runtime;
  const CircuitManager& circuits = *engine.circuit_manager();
  // Fixed once ahead of the loop, so wakeups do not extend the wait. With a limit of 10 seconds, a
  // wakeup after 7 leaves 3 for the next round.
  const platform::Instant deadline = rt::now() + route_verification_wait_limit(circuits);
  for (;;) {
    // Armed before the look, so that a change between the look and the wait is not missed.
    rt::Notified changed = circuits.verification_changed();
    changed.enable();
    auto route = try_verified_route(engine, identity, peer, sealed_size);
    if (route) co_return route;
    // Asked for only after a look has failed, and again in each round, since the change that woke
    // the loop may have concerned another circuit.
    engine.request_route_verifications(identity);
    auto woken = co_await rt::timeout_at(deadline, std::move(changed));
    if (woken) continue;
    // One more look after the deadline, for a verification that came in just as time ran out. If
    // it fails too, the caller gets the error of the look before the wait.
    auto last = try_verified_route(engine, identity, peer, sealed_size);
    if (last) co_return last;
    co_return route;
  }
}

std::optional<PeerSessionAttempt> begin_peer_session_attempt(PeerSessionHost& engine, std::string_view identity,
                                                             std::string_view peer, const CircuitId& circuit_id) {
  AttemptLedger& ledger = engine.peer_session_state().attempts;
  std::string key = routes_detail::attempt_key(identity, peer);
  const platform::Instant started = engine.circuit_manager()->clock().now();
  // Has to be asked before begin puts the key into the ledger, and before the key is moved away.
  const bool first = !ledger.contains(key);
  relay_lib::circuit::attempt_ledger::RouteAttempt<> attempt{circuit_id, std::string(identity), std::string(peer), {},
                                                              started, first};
  // A refusal costs only the route evidence: it is logged, and the empty result tells the sender
  // that there is nothing to release.
  if (auto begun = ledger.begin(std::move(key), std::move(attempt)); !begun) {
    engine.notify_log("Peer session route evidence skipped: " + std::string(to_string(begun.error())));
    return std::nullopt;
  }
  return PeerSessionAttempt{std::string(identity), std::string(peer), started};
}

void settle_peer_session_attempt(PeerSessionHost& engine, std::string_view identity, std::string_view peer) {
  // Uses the circuit manager's clock, the same one that stamped the start, so the two instants can
  // be compared.
  const platform::Instant now = engine.circuit_manager()->clock().now();
  (void)engine.peer_session_state().attempts.acknowledge(routes_detail::attempt_key(identity, peer), peer, now, peer);
}

// The start time tells attempts under one key apart. If a send begun at instant 1 fails after
// another begun at instant 2 has taken the key, the times differ and the newer entry stays.
void release_peer_session_attempt(PeerSessionHost& engine, const PeerSessionAttempt& attempt) {
  (void)engine.peer_session_state().attempts.release_if(
      routes_detail::attempt_key(attempt.identity, attempt.peer),
      [&](const AttemptLedger::Attempt& held) { return held.started_at == attempt.started_at; });
}

}  // namespace korvane_client_lib::network::peer_sessions
