/*
 * Sends live payloads to a peer through its session, either at once or in two steps. The direct
 * way makes sure of a sender, waits for a route and lets the first hop's client send, with a
 * callback that fetches another sender for a retry. The two-step way prepares a packet together
 * with a record of the state it depends on, then writes it once, provided that record still
 * matches the engine. Superseded packets are reported apart from other failures, so that callers
 * know when to prepare again.
 */
#include "korvane_client_lib/network/peer_sessions/live_send.hpp"

#include <optional>

#include "korvane_client_lib/client/session/owned_send.hpp"
#include "korvane_client_lib/network/peer_sessions/control.hpp"
#include "korvane_client_lib/network/peer_sessions/routes.hpp"
#include "relay_lib/metrics/relay_metrics.hpp"

namespace korvane_client_lib::network::peer_sessions {

namespace live_send_detail {

namespace metrics = relay_lib::metrics;
namespace rt = platform::runtime;
using client::session::SharedSendSession;

EngineError live_failure(std::string text) {
  return EngineError::live_session(std::move(text));
}

// What the first attempt needs, gathered in one task so that finding all three can be timed as a
// single phase.
struct SenderAndRoute {
  SharedSendSession sender;
  CircuitId route;
  RelayClient first_hop;
};

rt::Task<std::expected<SharedSendSession, ClientError>> ensure_sender(
    PeerSessionHost& engine, std::shared_ptr<PeerSessionManager> peer_sessions, std::string identity,
    std::string peer) {
  // The transport lives in this coroutine's frame and is used by reference, so it has to stay here
  // until the await below is done.
  IdentitySessionTransport transport(engine, std::move(identity));
  auto sender = co_await peer_sessions->ensure_sender(transport, std::move(peer));
  if (!sender) {
    co_return std::unexpected(
        ClientError::message(relay_lib::transport::peer_authentication::to_string(sender.error())));
  }
  co_return std::move(*sender);
}

rt::Task<std::expected<SenderAndRoute, ClientError>> sender_and_route(
    PeerSessionHost& engine, std::shared_ptr<PeerSessionManager> peer_sessions, std::string identity,
    std::string peer, std::uint64_t sealed_size) {
  // The sender comes first: setting up a session can take time, and a route picked before it could
  // be outdated by the time it is used. Identity and peer are copied because both are needed again
  // below.
  auto sender = co_await ensure_sender(engine, std::move(peer_sessions), identity, peer);
  if (!sender) co_return std::unexpected(std::move(sender.error()));
  auto route = co_await await_verified_route(engine, identity, peer, sealed_size);
  if (!route) co_return std::unexpected(ClientError::message(to_string(route.error())));
  auto first_hop = session_first_hop_client(engine, *route, identity);
  if (!first_hop) co_return std::unexpected(ClientError::message(to_string(first_hop.error())));
  co_return SenderAndRoute{std::move(*sender), *route, std::move(*first_hop)};
}

// Another send session for a retry, timed as the route's phase.
rt::Task<std::expected<SharedSendSession, ClientError>> ensure_sender_again(
    PeerSessionHost& engine, std::shared_ptr<PeerSessionManager> peer_sessions, std::string identity,
    std::string peer) {
  // Builds the task without timing it; measure_send_phase awaits it, so a retry's session setup
  // counts under the same phase as the first lookup.
  auto ensuring = ensure_sender(engine, std::move(peer_sessions), std::move(identity), std::move(peer));
  co_return co_await metrics::METRICS->measure_send_phase(metrics::SendPhaseScope::ReservedLiveSession,
                                                          metrics::SendPhase::SessionRouteReady, std::move(ensuring));
}

}  // namespace live_send_detail

platform::runtime::Task<std::expected<CircuitId, EngineError>> send_live_session(
    PeerSessionHost& engine, std::string identity, std::string peer, std::vector<std::uint8_t> payload) {
  using namespace live_send_detail;
  constexpr auto SCOPE = metrics::SendPhaseScope::ReservedLiveSession;
  // Checked once, before anything is looked up; moved in once and shared by every attempt.
  auto plaintext = client::session::SessionPlaintext::checked(platform::Bytes::from_vector(std::move(payload)));
  if (!plaintext) co_return std::unexpected(live_failure(relay_lib::crypto::to_string(plaintext.error())));
  auto registered = engine.registered_identity(identity);
  if (!registered) co_return std::unexpected(live_failure("live session identity is not registered"));
  // Held for the whole send, retries included. If the identity is registered again meanwhile, a
  // retry still asks the manager this send began with.
  std::shared_ptr<PeerSessionManager> peer_sessions = std::move(registered->peer_sessions);
  // Read now, because the plaintext is moved into the send further down. A plaintext of 1000 bytes
  // needs a route for 1000 plus SESSION_SEAL_OVERHEAD.
  const std::uint64_t sealed_size = plaintext->size() + client::session::SESSION_SEAL_OVERHEAD;

  auto routing = sender_and_route(engine, peer_sessions, identity, peer, sealed_size);
  auto routed = co_await metrics::METRICS->measure_send_phase(SCOPE, metrics::SendPhase::SessionRouteReady,
                                                              std::move(routing));
  if (!routed) co_return std::unexpected(live_failure(routed.error().text()));

  // Captures this coroutine's locals by reference, which holds because the send is awaited to its
  // end before the frame goes away.
  const RelayClient::EnsureSender again = [&engine, &peer_sessions, &identity, &peer] {
    return ensure_sender_again(engine, peer_sessions, identity, peer);
  };
  auto sending = routed->first_hop.send_live_session_packet(routed->route, peer, std::move(*plaintext),
                                                            std::move(routed->sender), again);
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(live_failure(sent.error().text()));
  co_return routed->route;
}

platform::runtime::Task<std::expected<PreparedLiveSession, EngineError>> prepare_live_session(
    PeerSessionHost& engine, std::string identity, std::string peer, std::vector<std::uint8_t> payload) {
  using namespace live_send_detail;
  auto registered = engine.registered_identity(identity);
  if (!registered) co_return std::unexpected(live_failure("live session identity is not registered"));
  // Sized from the payload before it is moved into the preparation below.
  auto route = co_await await_verified_route(engine, identity, peer,
                                             payload.size() + client::session::SESSION_SEAL_OVERHEAD);
  if (!route) co_return std::unexpected(live_failure(to_string(route.error())));
  auto first_hop = session_first_hop(engine, *route, identity);
  if (!first_hop) co_return std::unexpected(live_failure(to_string(first_hop.error())));
  auto& [relay, client] = *first_hop;
  // Tests the hop before any sealing, so that a route that does not fit this client fails before a
  // packet is made.
  if (auto first = client.ensure_first_hop(*route); !first)
    co_return std::unexpected(live_failure(first.error().text()));

  IdentitySessionTransport transport(engine, identity);
  auto prepared = co_await client.prepare_live_session_packet_with_generation(*route, peer,
                                                                              std::move(payload), transport);
  if (!prepared) co_return std::unexpected(live_failure(prepared.error().text()));
  // Looked up again after the await, since the hop may have dropped while the packet was being
  // prepared. Its stable id goes into the validity record.
  const auto& connection = client.transport()->connection();
  if (!connection) co_return std::unexpected(live_failure("live session first hop disconnected"));
  // A snapshot of what the packet depends on: manager, sender, circuit generation, relay and
  // connection. The one-shot send compares it with the engine's state.
  PreparedLiveSessionValidity validity{identity,
                                       peer,
                                       prepared->packet.session_generation,
                                       relay,
                                       std::move(registered->peer_sessions),
                                       prepared->sender,
                                       connection->stable_id()};
  // Checks the fresh record at once, so a registration or connection that changed during the
  // awaits above is reported here and not first at the write.
  if (auto valid = validate_prepared_live_session(engine, validity); !valid)
    co_return std::unexpected(valid.error());
  co_return PreparedLiveSession{std::move(client), std::move(*prepared), std::move(validity), *route};
}

platform::runtime::Task<std::expected<CircuitId, EngineError>> send_prepared_live_session_oneshot(
    PeerSessionHost& engine, PreparedLiveSession prepared) {
  using namespace live_send_detail;
  // Turns away an outdated packet before a write is begun; the write gets the same check as a
  // callback, because the state can change in between.
  if (auto valid = validate_prepared_live_session(engine, prepared.validity); !valid)
    co_return std::unexpected(valid.error());
  // What the write found replaced stays typed, so that the caller can prepare again.
  std::optional<EngineError> superseded;
  // The callback must return a ClientError, which takes over just the message, so the typed error
  // is set aside in superseded. It refers to locals of this frame and is therefore valid only
  // while the write is awaited here.
  const client::session::owned_send::ValidityCheck still_current =
      [&engine, &prepared, &superseded]() -> std::expected<void, ClientError> {
    if (auto valid = validate_prepared_live_session(engine, prepared.validity); !valid) {
      superseded = valid.error();
      return std::unexpected(ClientError::message(valid.error().message()));
    }
    return {};
  };
  auto writing = prepared.first_hop.send_prepared_live_session_packet(prepared.packet, prepared.circuit_id,
                                                                      *prepared.validity.peer_sessions, still_current);
  auto written = co_await std::move(writing);
  if (!written) {
    // The order matters: the error set aside by the callback comes first, then a session change
    // found anywhere in the write's error chain. Both stay superseded; what is left becomes a
    // plain live session failure.
    if (superseded) co_return std::unexpected(std::move(*superseded));
    if (written.error().chain_has(ClientError::Kind::SessionChanged)) {
      co_return std::unexpected(EngineError::live_session_superseded(written.error().text()));
    }
    co_return std::unexpected(live_failure(written.error().text()));
  }
  co_return prepared.circuit_id;
}

}  // namespace korvane_client_lib::network::peer_sessions
