#include "korvane_client_lib/network/peer_sessions/live_send.hpp"

#include <algorithm>

#include "korvane_client_lib/client/session/owned_send.hpp"
#include "korvane_client_lib/network/peer_sessions/control.hpp"
#include "korvane_client_lib/network/peer_sessions/routes.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "relay_lib/metrics/relay_metrics.hpp"

namespace korvane_client_lib::network::peer_sessions {

namespace live_send_detail {

namespace metrics = relay_lib::metrics;
namespace rt = platform::runtime;
using client::session::SharedSendSession;

EngineError live_failure(std::string text) {
  return EngineError::live_session(std::move(text));
}

struct SenderAndRoute {
  SharedSendSession sender;
  CircuitId route;
  RelayClient first_hop;
};

rt::Task<std::expected<SharedSendSession, ClientError>> ensure_sender(
    PeerSessionHost& engine, std::shared_ptr<PeerSessionManager> peer_sessions, std::string identity,
    std::string peer) {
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
  auto sender = co_await ensure_sender(engine, std::move(peer_sessions), identity, peer);
  if (!sender) co_return std::unexpected(std::move(sender.error()));
  auto route = co_await await_verified_route(engine, identity, peer, sealed_size);
  if (!route) co_return std::unexpected(ClientError::message(std::move(route.error())));
  auto first_hop = session_first_hop_client(engine, *route, identity);
  if (!first_hop) co_return std::unexpected(ClientError::message(to_string(first_hop.error())));
  co_return SenderAndRoute{std::move(*sender), *route, std::move(*first_hop)};
}

// One attempt: prepare, ready and write. Errors of the preparation end the send; the
// others are looked at by the retry rule.
rt::Task<std::expected<void, LiveAttemptFailure>> attempt(const RelayClient& first_hop,
                                                          const CircuitId& route, const std::string& peer,
                                                          const platform::Bytes& payload,
                                                          const SharedSendSession& sender) {
  constexpr auto SCOPE = metrics::SendPhaseScope::ReservedLiveSession;
  auto prepared =
      co_await first_hop.prepare_live_session_packet_for_endpoint(peer, route, payload, sender, SCOPE);
  if (!prepared) co_return std::unexpected(LiveAttemptFailure{std::move(prepared.error()), true});
  auto readiness = first_hop.ready_managed_session_packet(*prepared);
  auto deadline = co_await metrics::METRICS->measure_send_phase(SCOPE, metrics::SendPhase::PrewriteReady,
                                                                std::move(readiness));
  if (!deadline) co_return std::unexpected(LiveAttemptFailure{std::move(deadline.error())});
  auto reservation = std::move(prepared->permit).into_reservation();
  if (!reservation) co_return std::unexpected(LiveAttemptFailure{std::move(reservation.error())});

  // The check runs after the stream is open and the reservation started, before any byte.
  auto changed = std::make_shared<bool>(false);
  relay_lib::transport::batched_uni_sender::direct::PreWriteCheck check =
      [peer_sessions = first_hop.peer_sessions(), peer, sender,
       changed]() -> std::expected<void, std::string> {
    if (peer_sessions->is_current_sender(peer, sender)) return {};
    *changed = true;
    return std::unexpected(ClientError::of(ClientError::Kind::SessionChanged).text());
  };
  auto sent = co_await first_hop.transport()->send_serialized_pre_reserved(
      std::move(prepared->envelope), *deadline, std::move(*reservation), std::move(check), SCOPE);
  if (!sent) {
    const std::string text = relay_lib::transport::batched_uni_sender::to_string(sent.error());
    if (*changed)
      co_return std::unexpected(
          LiveAttemptFailure{ClientError::of(ClientError::Kind::SessionChanged).context(text)});
    co_return std::unexpected(LiveAttemptFailure{ClientError::message(text)});
  }
  first_hop.circuit_manager()->record_emission(route);
  co_return std::expected<void, LiveAttemptFailure>();
}

}  // namespace live_send_detail

platform::runtime::Task<std::expected<CircuitId, EngineError>> send_live_session(
    PeerSessionHost& engine, std::string identity, std::string peer, std::vector<std::uint8_t> payload) {
  using namespace live_send_detail;
  constexpr auto SCOPE = metrics::SendPhaseScope::ReservedLiveSession;
  if (auto size = client::session::ensure_supported_session_plaintext_size(payload.size()); !size) {
    co_return std::unexpected(live_failure(relay_lib::crypto::to_string(size.error())));
  }
  auto registered = engine.registered_identity(identity);
  if (!registered) co_return std::unexpected(live_failure("live session identity is not registered"));
  std::shared_ptr<PeerSessionManager> peer_sessions = std::move(registered->peer_sessions);
  const std::uint64_t sealed_size = payload.size() + client::session::SESSION_SEAL_OVERHEAD;
  // Moved in once; every attempt shares it.
  const platform::Bytes shared_payload = platform::Bytes::from_vector(std::move(payload));

  auto routing = sender_and_route(engine, peer_sessions, identity, peer, sealed_size);
  auto routed = co_await metrics::METRICS->measure_send_phase(SCOPE, metrics::SendPhase::SessionRouteReady,
                                                              std::move(routing));
  if (!routed) co_return std::unexpected(live_failure(routed.error().text()));
  if (auto size = client::session::ensure_supported_session_plaintext_size(shared_payload.size()); !size) {
    co_return std::unexpected(live_failure(relay_lib::crypto::to_string(size.error())));
  }
  const RelayClient& first_hop = routed->first_hop;
  if (auto first = first_hop.ensure_first_hop(routed->route); !first) {
    co_return std::unexpected(live_failure(first.error().text()));
  }

  // A retry ensures the sender again: the manager's current one, or a new one.
  std::optional<SharedSendSession> sender = std::move(routed->sender);
  // The lambda lives in the retry's frame and refers only to this frame's locals.
  auto each_attempt = [&](int retries) -> rt::Task<std::expected<void, LiveAttemptFailure>> {
    if (retries > 0) sender.reset();
    if (!sender) {
      auto ensuring = ensure_sender(engine, peer_sessions, identity, peer);
      auto ensured = co_await metrics::METRICS->measure_send_phase(
          SCOPE, metrics::SendPhase::SessionRouteReady, std::move(ensuring));
      if (!ensured) co_return std::unexpected(LiveAttemptFailure{std::move(ensured.error()), true});
      sender = std::move(*ensured);
    }
    co_return co_await attempt(first_hop, routed->route, peer, shared_payload, *sender);
  };
  auto retrying = retry_live_attempts(std::move(each_attempt));
  auto sent = co_await std::move(retrying);
  if (!sent) co_return std::unexpected(live_failure(sent.error().text()));
  co_return routed->route;
}

platform::runtime::Task<std::expected<PreparedLiveSession, EngineError>> prepare_live_session(
    PeerSessionHost& engine, std::string identity, std::string peer, std::vector<std::uint8_t> payload) {
  using namespace live_send_detail;
  auto registered = engine.registered_identity(identity);
  if (!registered) co_return std::unexpected(live_failure("live session identity is not registered"));
  auto route = co_await await_verified_route(engine, identity, peer,
                                             payload.size() + client::session::SESSION_SEAL_OVERHEAD);
  if (!route) co_return std::unexpected(live_failure(std::move(route.error())));
  auto first_hop = session_first_hop(engine, *route, identity);
  if (!first_hop) co_return std::unexpected(live_failure(to_string(first_hop.error())));
  auto& [relay, client] = *first_hop;
  if (auto first = client.ensure_first_hop(*route); !first)
    co_return std::unexpected(live_failure(first.error().text()));

  IdentitySessionTransport transport(engine, identity);
  auto prepared = co_await client.prepare_live_session_packet_with_generation(*route, peer,
                                                                              std::move(payload), transport);
  if (!prepared) co_return std::unexpected(live_failure(prepared.error().text()));
  const auto& connection = client.transport()->connection();
  if (!connection) co_return std::unexpected(live_failure("live session first hop disconnected"));
  PreparedLiveSessionValidity validity{identity,
                                       peer,
                                       prepared->packet.session_generation,
                                       relay,
                                       std::move(registered->peer_sessions),
                                       prepared->sender,
                                       connection->stable_id()};
  if (auto valid = validate_prepared_live_session(engine, validity); !valid)
    co_return std::unexpected(valid.error());
  co_return PreparedLiveSession{std::move(client), std::move(*prepared), std::move(validity), *route};
}

platform::runtime::Task<std::expected<CircuitId, EngineError>> send_prepared_live_session_oneshot(
    PeerSessionHost& engine, PreparedLiveSession prepared) {
  using namespace live_send_detail;
  constexpr auto SCOPE = metrics::SendPhaseScope::GuardedOwnedControl;
  if (auto valid = validate_prepared_live_session(engine, prepared.validity); !valid)
    co_return std::unexpected(valid.error());
  client::session::PreparedSessionPacket& packet = prepared.packet.packet;
  auto readiness = prepared.first_hop.ready_managed_session_packet(packet);
  auto deadline = co_await metrics::METRICS->measure_send_phase(SCOPE, metrics::SendPhase::PrewriteReady,
                                                                std::move(readiness));
  if (!deadline) co_return std::unexpected(live_failure(deadline.error().text()));
  auto reservation = std::move(packet.permit).into_reservation();
  if (!reservation) co_return std::unexpected(live_failure(reservation.error().text()));
  if (!(rt::now() < *deadline)) {
    co_return std::unexpected(live_failure(ClientError::of(ClientError::Kind::OwnedSendExpired).text()));
  }
  const platform::ByteView envelope = packet.envelope.as_slice();
  if (auto shrunk = reservation->shrink_to(envelope.size()); !shrunk) {
    co_return std::unexpected(
        live_failure(std::string(relay_lib::transport::emission_gate::to_string(shrunk.error()))));
  }
  if (auto valid = validate_prepared_live_session(engine, prepared.validity); !valid)
    co_return std::unexpected(valid.error());

  const client::session::owned_send::ValidityCheck validate =
      [&engine, &prepared]() -> std::expected<void, ClientError> {
    if (auto valid = validate_prepared_live_session(engine, prepared.validity); !valid) {
      return std::unexpected(ClientError::message(valid.error().message()));
    }
    return {};
  };
  const platform::Instant limit = std::min(rt::now() + OWNED_SEND_LIMIT, *deadline);
  auto written = co_await rt::timeout_at(
      limit, client::session::owned_send::send(*prepared.first_hop.transport(), validate, *reservation,
                                               *prepared.validity.peer_sessions, prepared.validity.peer,
                                               prepared.validity.sender, envelope, *deadline));
  {
    auto released = std::move(*reservation);  // settles the gate, refunding what was not spent
  }
  if (!written) {
    const auto kind =
        rt::now() < *deadline ? ClientError::Kind::OwnedSendTimedOut : ClientError::Kind::OwnedSendExpired;
    co_return std::unexpected(live_failure(ClientError::of(kind).text()));
  }
  if (!*written) co_return std::unexpected(live_failure(written->error().text()));
  engine.circuit_manager()->record_emission(prepared.circuit_id);
  packet.preparation_slot.reset();
  co_return prepared.circuit_id;
}

}  // namespace korvane_client_lib::network::peer_sessions
