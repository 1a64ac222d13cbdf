/*
 * Sends peer session control frames over a verified circuit, and sends answers as background
 * tasks. Both paths meet in one send routine, which looks up the identity, waits for a route,
 * finds the first hop's client and hands it the frame. A frame that awaits a reply also leaves an
 * entry in the engine's attempt ledger. Answers are limited by permits and by time, and are given
 * up when the identity's registration changes.
 */
#include "korvane_client_lib/network/peer_sessions/control.hpp"

#include "korvane_client_lib/network/peer_sessions/routes.hpp"
#include "platform/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/time.hpp"

namespace korvane_client_lib::network::peer_sessions {

namespace control_detail {

namespace rt = platform::runtime;

PeerSessionError transport_failure(std::string text) { return PeerSessionError::transport(std::move(text)); }

// The answer's send, once the engine is still there.
rt::Task<std::expected<void, PeerSessionError>> answer_exchange(std::weak_ptr<PeerSessionHost> host, std::string identity,
                                                                std::string peer, std::vector<std::uint8_t> answer) {
  // The strong pointer stays in this coroutine's frame, so the engine reference passed below
  // remains valid until the send has finished.
  auto engine = host.lock();
  if (!engine) co_return std::unexpected(PeerSessionError(PeerSessionError::Kind::Cancelled));
  co_return co_await send_peer_session_control(*engine, std::move(identity), std::move(peer), std::move(answer),
                                               ControlExchange::Reply);
}

// Holds its permit (one of the engine's answer slots) until it ends.
rt::Task<void> answer_task(std::weak_ptr<PeerSessionHost> host, std::string identity, std::string peer,
                           std::vector<std::uint8_t> answer, rt::watch::Receiver<bool> live,
                           [[maybe_unused]] rt::SemaphorePermit permit) {
  auto exchange = rt::timeout(ANSWER_TASK_LIMIT, answer_exchange(host, std::move(identity), std::move(peer),
                                                                  std::move(answer)));
  auto raced = co_await rt::select(live.changed(), std::move(exchange));
  if (raced.index() == 0) co_return;  // registered again or removed: the answer is moot
  // Two layers to tell apart: an empty outer result means the time limit passed, an inner error
  // comes from the send itself.
  auto& outcome = std::get<1>(raced);
  std::string failure;
  if (!outcome) {
    failure = "peer session response timed out";
  } else if (!*outcome) {
    failure = to_string(outcome->error());
  } else {
    co_return;
  }
  // An exchange that was cancelled because the engine is gone finds nothing to lock here either,
  // so it ends without a log line.
  if (auto engine = host.lock()) engine->notify_peer_log("Peer session response failed: " + failure);
}

}  // namespace control_detail

std::string_view debug_name(ControlExchange exchange) {
  return exchange == ControlExchange::AwaitsReply ? "AwaitsReply" : "Reply";
}

platform::runtime::Task<std::expected<void, PeerSessionError>> send_peer_session_control(
    PeerSessionHost& engine, std::string identity, std::string peer, std::vector<std::uint8_t> frame,
    ControlExchange exchange) {
  using control_detail::transport_failure;
  if (!engine.registered_identity(identity)) co_return std::unexpected(PeerSessionError(PeerSessionError::Kind::StateUnavailable));
  // The route has to carry the sealed frame, so a 200-byte frame asks for 200 plus E2E_OVERHEAD.
  auto route = co_await await_verified_route(engine, identity, peer, frame.size() + client::E2E_OVERHEAD);
  if (!route) co_return std::unexpected(transport_failure(to_string(route.error())));
  auto first_hop = session_first_hop_client(engine, *route, identity);
  if (!first_hop) co_return std::unexpected(transport_failure(to_string(first_hop.error())));
  if (platform::log::enabled(LOG_TARGET, platform::log::Level::Debug)) {
    const auto relay = engine.circuit_manager()->circuit_first_hop(*route);
    const std::string first_hop_text = relay ? "Some(\"" + *relay + "\")" : "None";
    VLOG_DEBUG(LOG_TARGET, "peer session control route selected", {"target", peer}, {"exchange", debug_name(exchange)},
               {"first_hop", first_hop_text});
  }
  std::optional<PeerSessionAttempt> attempt;
  // Entered before the send, so that a reply arriving while the send is still awaited finds its
  // entry. The ledger may refuse; the frame then goes out without one.
  if (exchange == ControlExchange::AwaitsReply) attempt = begin_peer_session_attempt(engine, identity, peer, *route);
  auto sent = co_await first_hop->send_peer_session_control_via_circuit(*route, peer, std::move(frame));
  if (sent) co_return std::expected<void, PeerSessionError>();
  if (attempt) release_peer_session_attempt(engine, *attempt);
  co_return std::unexpected(transport_failure(sent.error().text()));
}

bool spawn_peer_session_response(PeerSessionHost& engine, std::string identity, std::string peer,
                                 const std::shared_ptr<PeerSessionManager>& peer_sessions,
                                 std::vector<std::uint8_t> answer) {
  auto registered = engine.registered_identity(identity);
  // An answer belongs to the manager it was made under. After a new registration with another
  // manager it is refused before it takes a permit.
  if (!registered || registered->peer_sessions != peer_sessions) return false;
  PeerSessionState& state = engine.peer_session_state();
  // Does not wait: with no permit free the answer is dropped and the caller gets false.
  auto permit = state.answer_permits.try_acquire();
  if (!permit) return false;
  // The tasks are kept in the engine's own state, so a strong pointer inside one would keep its
  // own holder alive.
  std::weak_ptr<PeerSessionHost> host = engine.weak_host();
  std::lock_guard guard(state.answer_lock);
  // Collects finished tasks first, since otherwise they would pile up in the set with each new
  // answer.
  while (state.answer_tasks.try_join_next()) {
  }
  state.answer_tasks.spawn(control_detail::answer_task(std::move(host), std::move(identity), std::move(peer),
                                                       std::move(answer), std::move(registered->live),
                                                       std::move(*permit)));
  return true;
}

}  // namespace korvane_client_lib::network::peer_sessions
