/*
 * Answers whether peer sessions, and the endpoints authenticated through them, still hold, and
 * drops sender sessions on request. Every check starts from the identity's present registration
 * and compares its session manager, session and expiry with what the caller holds. Binding an
 * endpoint yields a handle on that manager, session and registration signal; later checks compare
 * the handle with the engine's state by object, so a replacement under the same name is noticed.
 * Prepared live sends get a similar check that also covers circuit generation and first hop
 * connection.
 */
#include "korvane_client_lib/network/peer_sessions/endpoints.hpp"

#include "platform/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "relay_lib/crypto/base64_utils.hpp"

namespace korvane_client_lib::network::peer_sessions {

std::expected<void, PeerSessionError> invalidate_peer_session(const PeerSessionHost& engine, std::string_view identity,
                                                              std::string_view peer) {
  auto registered = engine.registered_identity(identity);
  if (!registered) return std::unexpected(PeerSessionError(PeerSessionError::Kind::StateUnavailable));
  auto dropped = registered->peer_sessions->invalidate_sender(peer);
  if (!dropped) return std::unexpected(dropped.error());
  return {};
}

void invalidate_peer_sessions(const PeerSessionHost& engine, std::string_view peer) {
  engine.for_each_registered_identity(
      [&](const std::string& identity, const std::shared_ptr<PeerSessionManager>& peer_sessions) {
        if (identity == peer) return;  // a local identity never drops sessions to itself
        // A failure is logged and the loop goes on, so one manager's error does not keep the other
        // identities from dropping their sessions.
        if (auto dropped = peer_sessions->invalidate_sender(peer); !dropped) {
          VLOG_ERROR(LOG_TARGET, "peer session invalidation failed", {"error", to_string(dropped.error())});
        }
      });
}

std::expected<std::optional<platform::Instant>, PeerSessionError> peer_session_expires_at(
    const PeerSessionHost& engine, std::string_view identity, std::string_view peer) {
  auto registered = engine.registered_identity(identity);
  // An unregistered identity is reported as an error rather than as an empty optional, so the
  // caller can tell the two apart.
  if (!registered) return std::unexpected(PeerSessionError(PeerSessionError::Kind::StateUnavailable));
  return registered->peer_sessions->sender_expires_at(std::string(peer));
}

std::expected<BoundAuthenticatedEndpoint, PeerSessionError> bind_authenticated_endpoint(
    const PeerSessionHost& engine, std::string_view identity, std::string_view peer_key,
    const AuthenticatedEndpoint& endpoint) {
  const PeerSessionError invalid(PeerSessionError::Kind::InvalidPeer);
  auto decoded = relay_lib::crypto::base64_utils::base64_to_bytes(peer_key);
  // The length check also protects the comparison below, which reads as many bytes from the
  // owner's key as were decoded here.
  if (!decoded || decoded->size() != relay_lib::crypto::PUBLIC_KEY_LEN) return std::unexpected(invalid);
  // A key that is no curve point is the caller's fault before anything else is.
  const bool valid_point = relay_lib::crypto::VerifyingKey::from_slice(*decoded).has_value();
  auto registered = engine.registered_identity(identity);
  if (!registered) {
    // A key of the right length that is no curve point gives InvalidPeer even when the identity is
    // unregistered; a valid key gives StateUnavailable in that case.
    return std::unexpected(valid_point ? PeerSessionError(PeerSessionError::Kind::StateUnavailable) : invalid);
  }
  auto session = registered->peer_sessions->receiver(endpoint.session_id);
  if (!session) return std::unexpected(valid_point ? session.error() : invalid);
  const auto& state = (*session)->state();
  const auto binding = relay_lib::transport::peer_authentication::peer_session_binding();
  // The session must belong to the peer's key, be addressed to this identity's own key, and agree
  // with the endpoint on id, binding and expiry. The clock must be strictly before the expiry: an
  // endpoint expiring at this very instant is refused.
  const bool matches = state.session_id() == endpoint.session_id &&
                       std::equal(decoded->begin(), decoded->end(), state.owner().as_bytes().begin()) &&
                       state.recipient().as_bytes() == registered->signing_key.verifying_key().as_bytes() &&
                       state.binding() == endpoint.binding && endpoint.binding == binding &&
                       state.expires() == endpoint.expires_at &&
                       engine.circuit_manager()->clock().now() < endpoint.expires_at;
  if (!matches) return std::unexpected(invalid);
  // Manager and live receiver come from the single registration lookup above, so the handle cannot
  // mix parts of two registrations.
  return BoundAuthenticatedEndpoint(endpoint, std::move(registered->peer_sessions), std::move(*session),
                                    std::move(registered->live));
}

std::expected<void, PeerSessionError> validate_authenticated_endpoint(const PeerSessionHost& engine,
                                                                      std::string_view identity,
                                                                      std::string_view peer_key,
                                                                      const AuthenticatedEndpoint& endpoint) {
  // Runs the full binding and throws the handle away, so both entry points apply the same rules.
  auto bound = bind_authenticated_endpoint(engine, identity, peer_key, endpoint);
  if (!bound) return std::unexpected(std::move(bound.error()));
  return {};
}

std::expected<void, PeerSessionError> validate_bound_endpoint(const PeerSessionHost& engine, std::string_view identity,
                                                              const BoundAuthenticatedEndpoint& bound) {
  const PeerSessionError invalid(PeerSessionError::Kind::InvalidPeer);
  // Expiry is tested first, before any lookup, and reaching the exact instant counts as expired.
  if (!(engine.circuit_manager()->clock().now() < bound.endpoint().expires_at)) return std::unexpected(invalid);
  auto registered = engine.registered_identity(identity);
  if (!registered || registered->peer_sessions != bound.peer_sessions()) return std::unexpected(invalid);
  auto session = bound.peer_sessions()->receiver(bound.endpoint().session_id);
  if (!session) return std::unexpected(session.error());
  // A session found under the same id is not enough; it has to be the one that was bound.
  if (*session != bound.session()) return std::unexpected(invalid);
  return {};
}

platform::runtime::Task<void> BoundAuthenticatedEndpoint::retired() const {
  namespace rt = platform::runtime;
  // Works on a copy, because reading marks the value as seen and this method is const. With the
  // present value marked, changed() below waits for a later change only; a flag that is already
  // false ends the wait at once.
  rt::watch::Receiver<bool> live = live_;
  if (!live.borrow_and_update()) co_return;
  co_await rt::select(live.changed(), session_->retired());
}

std::expected<void, EngineError> validate_prepared_live_session(const PeerSessionHost& engine,
                                                                const PreparedLiveSessionValidity& validity) {
  auto registered = engine.registered_identity(validity.identity);
  // Manager, sender and circuit generation must all be the ones the packet was prepared with; the
  // pointer test comes first so that the later calls run on the registered manager.
  if (!registered || registered->peer_sessions != validity.peer_sessions ||
      !validity.peer_sessions->is_current_sender(validity.peer, validity.sender) ||
      !engine.circuit_manager()->is_current_session_generation(validity.generation)) {
    return std::unexpected(EngineError::live_session_superseded("prepared live session is no longer current"));
  }
  auto connection = engine.relay_connection(validity.first_hop, validity.identity);
  // Each test guards the next: the view is checked before it is read, and the connection before
  // its stable id is taken. The id catches a reconnect to the same relay, where address and
  // identity would still match.
  const bool same_first_hop = connection && connection->transport->is_connected() && connection->identity_view &&
                              connection->identity_view->peer_sessions == validity.peer_sessions &&
                              connection->identity_view->client.identity() == validity.identity &&
                              connection->identity_view->client.transport()->connection() &&
                              connection->identity_view->client.transport()->connection()->stable_id() ==
                                  validity.connection;
  if (!same_first_hop) {
    // Typed as superseded like the case above, so the caller can answer either one by preparing
    // again.
    return std::unexpected(EngineError::live_session_superseded("prepared live session first hop changed"));
  }
  return {};
}

}  // namespace korvane_client_lib::network::peer_sessions
