#pragma once
// Send-session invalidation and expiry, received endpoints bound to the identity's current
// receive session, and the currency check of a prepared live-session packet.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "korvane_client_lib/live_payload.hpp"
#include "korvane_client_lib/network/engine_error.hpp"
#include "korvane_client_lib/network/peer_sessions/host.hpp"
#include "platform/runtime/task.hpp"
#include "relay_lib/circuit/session_route.hpp"
#include "relay_lib/crypto/session/receive_session.hpp"

namespace korvane_client_lib::network::peer_sessions {

using live_payload::AuthenticatedEndpoint;
using relay_lib::transport::peer_authentication::SharedSendSession;

// NetworkEngine::invalidate_peer_session: drops the identity's send session to the peer.
std::expected<void, PeerSessionError> invalidate_peer_session(const PeerSessionHost& engine, std::string_view identity,
                                                              std::string_view peer);
// NetworkEngine::invalidate_peer_sessions: the same for every other registered identity;
// failures are logged and the walk goes on.
void invalidate_peer_sessions(const PeerSessionHost& engine, std::string_view peer);
// NetworkEngine::peer_session_expires_at: none without a usable send session.
std::expected<std::optional<platform::Instant>, PeerSessionError> peer_session_expires_at(
    const PeerSessionHost& engine, std::string_view identity, std::string_view peer);

// A received endpoint pinned to the identity's receive session of the moment.
class BoundAuthenticatedEndpoint {
 public:
  BoundAuthenticatedEndpoint(AuthenticatedEndpoint endpoint, std::shared_ptr<PeerSessionManager> peer_sessions,
                             std::shared_ptr<relay_lib::crypto::session::ReceiveSession> session,
                             platform::runtime::watch::Receiver<bool> live)
      : endpoint_(endpoint),
        peer_sessions_(std::move(peer_sessions)),
        session_(std::move(session)),
        live_(std::move(live)) {}

  const AuthenticatedEndpoint& endpoint() const { return endpoint_; }
  const std::shared_ptr<PeerSessionManager>& peer_sessions() const { return peer_sessions_; }
  const std::shared_ptr<relay_lib::crypto::session::ReceiveSession>& session() const { return session_; }

  // Completes once the identity is registered again or removed, or the receive session is
  // retired (not at its expiry). Dropping it only drops its watch receiver.
  platform::runtime::Task<void> retired() const;

 private:
  AuthenticatedEndpoint endpoint_;
  std::shared_ptr<PeerSessionManager> peer_sessions_;
  std::shared_ptr<relay_lib::crypto::session::ReceiveSession> session_;
  platform::runtime::watch::Receiver<bool> live_;
};

// NetworkEngine::bind_authenticated_endpoint: the peer key (base64 text) and the endpoint
// must match the identity's current receive session for the endpoint's session id.
std::expected<BoundAuthenticatedEndpoint, PeerSessionError> bind_authenticated_endpoint(
    const PeerSessionHost& engine, std::string_view identity, std::string_view peer_key,
    const AuthenticatedEndpoint& endpoint);
// NetworkEngine::validate_authenticated_endpoint: whether binding would succeed now.
std::expected<void, PeerSessionError> validate_authenticated_endpoint(const PeerSessionHost& engine,
                                                                      std::string_view identity,
                                                                      std::string_view peer_key,
                                                                      const AuthenticatedEndpoint& endpoint);
// NetworkEngine::validate_bound_endpoint: the binding is still usable.
std::expected<void, PeerSessionError> validate_bound_endpoint(const PeerSessionHost& engine, std::string_view identity,
                                                              const BoundAuthenticatedEndpoint& bound);

// What a prepared live-session packet was built on, to tell later whether it is still current.
struct PreparedLiveSessionValidity {
  std::string identity;
  std::string peer;
  relay_lib::circuit::session_route::CircuitSessionGeneration generation;
  std::string first_hop;
  std::shared_ptr<PeerSessionManager> peer_sessions;
  SharedSendSession sender;
  std::uint64_t connection = 0;  // the stable id of the first hop's QUIC connection
};

// NetworkEngine::validate_prepared_live_session: "prepared live session is no longer
// current" or "prepared live session first hop changed", both superseded().
std::expected<void, EngineError> validate_prepared_live_session(const PeerSessionHost& engine,
                                                                const PreparedLiveSessionValidity& validity);

}  // namespace korvane_client_lib::network::peer_sessions
