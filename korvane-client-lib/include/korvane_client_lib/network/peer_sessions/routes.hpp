#pragma once
// Route look-ups of peer sessions: the first-hop relay client of a session circuit, the
// verified session circuit towards a peer and the wait for one, and the ledger of control
// exchanges that await an answer.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "korvane_client_lib/network/peer_sessions/host.hpp"
#include "platform/runtime/task.hpp"

namespace korvane_client_lib::network::peer_sessions {

class RouteError {
 public:
  enum class Kind : std::uint8_t {
    IdentityNotRegistered,
    PayloadSizeOverflow,
    NoVerifiedRoute,  // with a text
    FirstHopUnknown,
    FirstHopDisconnected,
    IdentityMismatch,
  };
  RouteError(Kind kind) : kind_(kind) {}  // NOLINT: errors convert from their kind
  static RouteError no_verified_route(std::string text) {
    RouteError error(Kind::NoVerifiedRoute);
    error.text_ = std::move(text);
    return error;
  }
  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  friend bool operator==(const RouteError&, const RouteError&) = default;

 private:
  Kind kind_;
  std::string text_;
};
std::string to_string(const RouteError& error);
// The variant's name; NoVerifiedRoute shows its text as a tuple field.
std::string debug_string(const RouteError& error);

// NetworkEngine::session_first_hop: the circuit's first-hop relay and the identity's
// client on it.
std::expected<std::pair<std::string, RelayClient>, RouteError> session_first_hop(const PeerSessionHost& engine,
                                                                                 const CircuitId& circuit_id,
                                                                                 std::string_view identity);
std::expected<RelayClient, RouteError> session_first_hop_client(const PeerSessionHost& engine,
                                                                const CircuitId& circuit_id, std::string_view identity);

// NetworkEngine::try_verified_route: one look for the peer's session circuit.
std::expected<CircuitId, RouteError> try_verified_route(const PeerSessionHost& engine, std::string_view identity,
                                                         std::string_view peer, std::uint64_t payload_size);
// NetworkEngine::route_verification_wait_limit: the verification time-out, at most 10 s.
platform::Duration route_verification_wait_limit(const CircuitManager& circuit_manager);
// NetworkEngine::await_verified_route: looks, asks for verifications and waits on
// verification changes until the wait limit has passed.
platform::runtime::Task<std::expected<CircuitId, RouteError>> await_verified_route(PeerSessionHost& engine,
                                                                                   std::string identity,
                                                                                   std::string peer,
                                                                                   std::uint64_t sealed_size);

struct PeerSessionAttempt {
  std::string identity;
  std::string peer;
  platform::Instant started_at;  // releases exactly this attempt
};
// NetworkEngine::begin_peer_session_attempt: none (and an event line) when the ledger is full.
std::optional<PeerSessionAttempt> begin_peer_session_attempt(PeerSessionHost& engine, std::string_view identity,
                                                             std::string_view peer, const CircuitId& circuit_id);
// NetworkEngine::settle_peer_session_attempt: the peer answered.
void settle_peer_session_attempt(PeerSessionHost& engine, std::string_view identity, std::string_view peer);
// Withdraws the attempt begun at that instant, if it is still the pending one.
void release_peer_session_attempt(PeerSessionHost& engine, const PeerSessionAttempt& attempt);

}  // namespace korvane_client_lib::network::peer_sessions
