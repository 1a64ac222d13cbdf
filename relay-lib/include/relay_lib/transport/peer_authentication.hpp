#pragma once
// The end-to-end authenticated peer sessions of one local identity. As initiator the
// manager holds the current send session per peer and establishes a new one when none is
// usable, in one four-frame exchange of at most 10 s that all concurrent callers for the
// same peer share; as responder it issues challenges and accepts establishments into its
// receiver session registry. It never talks to the network itself: frames that await a
// reply go out through the caller's PeerSessionTransport, replies arrive through
// handle_control.

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/clock.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/time.hpp"
#include "relay_lib/crypto/keys.hpp"
#include "relay_lib/crypto/session/establishment.hpp"
#include "relay_lib/crypto/session/registry.hpp"
#include "relay_lib/crypto/session/types.hpp"
#include "relay_lib/transport/peer_authentication/control.hpp"
#include "relay_lib/transport/peer_authentication/error.hpp"
#include "relay_lib/transport/peer_authentication/flights.hpp"

namespace relay_lib::transport::peer_authentication {

inline constexpr std::string_view LOG_TARGET = "relay_lib::transport::peer_authentication";
inline constexpr std::size_t PEER_TEXT_LEN = 43;
inline constexpr platform::Duration SETUP_BUDGET = std::chrono::seconds(10);
inline constexpr int REQUEST_RETRANSMISSIONS = 3;
inline constexpr platform::Duration FIRST_CHALLENGE_WAIT = std::chrono::milliseconds(500);
inline constexpr std::size_t MAX_FLIGHTS = 32;
inline constexpr std::size_t MAX_PEERS = 1'024;
// 10 s below the responder's session lifetime, so a session never outlives its receiver.
inline constexpr platform::Duration SEND_LIFETIME = std::chrono::seconds(590);
inline constexpr crypto::session::ReceiverSessionLimits RECEIVER_LIMITS{
    1'024, 4, std::chrono::seconds(10), std::chrono::seconds(600)};

// The context every peer session of every identity is bound to (the endpoint kind, with
// the digest of a fixed label).
crypto::session::SessionBinding peer_session_binding();

// Sends one control frame that awaits a reply to `peer` (its identity text) over a verified
// route. Success means the frame was handed to the mesh, nothing more. The returned task
// may be dropped at any time.
template <class T>
concept PeerSessionTransport = requires(T& transport, std::string peer, std::vector<std::uint8_t> frame) {
  {
    transport.send_peer_session_control(std::move(peer), std::move(frame))
  } -> std::same_as<platform::runtime::Task<std::expected<void, PeerSessionError>>>;
};

class PeerSessionManager;

namespace flights {

// Held by the task that runs a setup: finishing stores and publishes the result; dropping it
// unfinished (the task ended or was abandoned) publishes Cancelled to the followers.
class LeaderGuard {
 public:
  LeaderGuard(PeerSessionManager& manager, std::string peer, std::shared_ptr<Flight> flight)
      : manager_(&manager), peer_(std::move(peer)), flight_(std::move(flight)) {}
  LeaderGuard(LeaderGuard&& other) noexcept
      : manager_(other.manager_), peer_(std::move(other.peer_)), flight_(std::move(other.flight_)) {}
  LeaderGuard& operator=(LeaderGuard&&) = delete;
  ~LeaderGuard();

  const std::shared_ptr<Flight>& flight() const { return flight_; }
  // Cancelled (and nothing stored) when the flight was removed meanwhile.
  SetupResult finish(SetupResult result) &&;

 private:
  PeerSessionManager* manager_;
  std::string peer_;
  std::shared_ptr<Flight> flight_;  // null once finished or moved from
};

}  // namespace flights

class PeerSessionManager {
 public:
  // `clock` times session expiry; tests pass the runtime's virtual clock.
  static std::expected<std::shared_ptr<PeerSessionManager>, PeerSessionError> create(
      crypto::SigningKey identity_key, const platform::Clock& clock = platform::system_clock());
  PeerSessionManager(const PeerSessionManager&) = delete;
  PeerSessionManager& operator=(const PeerSessionManager&) = delete;
  ~PeerSessionManager();

  const std::string& local_identity() const { return local_identity_; }

  // The current send session to `peer`, established first when none is usable.
  template <PeerSessionTransport Transport>
  platform::runtime::Task<SetupResult> ensure_sender(Transport& transport, std::string peer);

  // One control frame from the authenticated sender key: the reply to send back (a
  // Challenge or Confirmation), or nothing when a reply was handed to a waiting setup.
  std::expected<std::optional<std::vector<std::uint8_t>>, PeerSessionError> handle_control(
      const crypto::PublicKeyBytes& sender_key, platform::ByteView frame);

  std::expected<std::shared_ptr<crypto::session::ReceiveSession>, PeerSessionError> receiver(
      const crypto::session::SessionId& session_id) const;
  // True when `session` is the very session stored for `peer` and can still encrypt.
  bool is_current_sender(const std::string& peer, const SharedSendSession& session) const;
  // The stored session's expiry while it can still encrypt.
  std::optional<platform::Instant> sender_expires_at(const std::string& peer) const;
  // Drops the peer's session and cancels its setup; true when either existed.
  std::expected<bool, PeerSessionError> invalidate_sender(std::string_view peer);

 private:
  friend class flights::LeaderGuard;

  struct Follow {
    std::shared_ptr<flights::Flight> flight;
    platform::runtime::SemaphorePermit permit;
  };
  struct Lead {
    flights::LeaderGuard guard;
    crypto::VerifyingKey peer_key;
  };
  using Begun = std::variant<SetupResult, Follow, Lead>;

  PeerSessionManager(crypto::SigningKey identity_key, std::unique_ptr<crypto::session::ReceiverSessionRegistry> receivers,
                     const platform::Clock& clock);

  std::optional<SharedSendSession> usable_sender(const std::string& peer) const;
  // Everything up to the leader's exchange: parsing, pruning, the stored session again, joining
  // a flight in progress, the capacity checks and the new flight.
  Begun begin_setup(const std::string& peer);
  static platform::runtime::Task<SetupResult> follow(Follow follower);
  SetupResult conclude(flights::LeaderGuard guard, const std::string& peer, platform::Instant started,
                       SetupResult result);
  std::expected<bool, PeerSessionError> invalidate(std::string_view peer, bool cancel_setup);

  // The exchange's steps between the sends.
  std::expected<crypto::session::PendingSendSession, PeerSessionError> pending_session(
      const crypto::VerifyingKey& peer_key, const control::ControlBytes& challenge) const;
  static SetupResult confirmed(crypto::session::PendingSendSession pending,
                               const std::expected<control::ControlBytes, platform::runtime::oneshot::RecvError>& reply);

  template <PeerSessionTransport Transport>
  platform::runtime::Task<SetupResult> establish(Transport& transport, std::string peer, crypto::VerifyingKey peer_key,
                                                 std::shared_ptr<flights::Flight> flight);

  const crypto::SigningKey identity_key_;
  const std::string local_identity_;
  const platform::Clock& clock_;
  std::unique_ptr<crypto::session::ReceiverSessionRegistry> receivers_;
  SendSessions senders_;
  mutable std::mutex outbound_mutex_;
  flights::OutboundState outbound_;  // under outbound_mutex_
};

template <PeerSessionTransport Transport>
platform::runtime::Task<SetupResult> PeerSessionManager::ensure_sender(Transport& transport, std::string peer) {
  if (peer.size() != PEER_TEXT_LEN) co_return std::unexpected(PeerSessionError(PeerSessionError::Kind::InvalidPeer));
  if (auto stored = usable_sender(peer)) co_return std::move(*stored);

  Begun begun = begin_setup(peer);
  if (auto* done = std::get_if<SetupResult>(&begun)) co_return std::move(*done);
  if (auto* follower = std::get_if<Follow>(&begun)) co_return co_await follow(std::move(*follower));
  Lead& lead = std::get<Lead>(begun);
  const platform::Instant started = platform::runtime::now();
  // The setup ends at the budget, or as soon as invalidate_sender publishes on the flight.
  auto raced = co_await platform::runtime::select(
      platform::runtime::timeout(SETUP_BUDGET, establish(transport, peer, lead.peer_key, lead.guard.flight())),
      flights::published_result(lead.guard.flight()->subscribe()));
  SetupResult result = std::unexpected(PeerSessionError(PeerSessionError::Kind::Timeout));
  if (raced.index() == 1) {
    result = std::move(std::get<1>(raced));
  } else if (auto& exchanged = std::get<0>(raced)) {
    result = std::move(*exchanged);
  }
  co_return conclude(std::move(lead.guard), peer, started, std::move(result));
}

template <PeerSessionTransport Transport>
platform::runtime::Task<SetupResult> PeerSessionManager::establish(Transport& transport, std::string peer,
                                                                   crypto::VerifyingKey peer_key,
                                                                   std::shared_ptr<flights::Flight> flight) {
  namespace rt = platform::runtime;
  auto challenges = flight->expect(flights::ReplyKind::Challenge);
  if (!challenges) co_return std::unexpected(challenges.error());

  // Request, resent while no Challenge came, after 0.5 s, 1 s and 2 s more; the Challenge is
  // looked at first every time.
  int retransmissions_left = REQUEST_RETRANSMISSIONS;
  platform::Duration wait = FIRST_CHALLENGE_WAIT;
  std::optional<std::expected<control::ControlBytes, rt::oneshot::RecvError>> challenge;
  while (!challenge) {
    auto sending = co_await rt::select_in_order(
        *challenges, transport.send_peer_session_control(peer, control::encode(flight->request_id(), control::Request{})));
    if (sending.index() == 0) {
      challenge = std::move(std::get<0>(sending));
      break;
    }
    if (auto& sent = std::get<1>(sending); !sent) co_return std::unexpected(sent.error());
    if (retransmissions_left == 0) {
      challenge = co_await *challenges;
      break;
    }
    auto waited = co_await rt::select_in_order(*challenges, rt::sleep(wait));
    if (waited.index() == 0) {
      challenge = std::move(std::get<0>(waited));
      break;
    }
    --retransmissions_left;
    wait = wait > platform::Duration::max() / 2 ? platform::Duration::max() : wait * 2;
  }
  if (!*challenge) co_return std::unexpected(PeerSessionError(PeerSessionError::Kind::Cancelled));

  auto pending = pending_session(peer_key, **challenge);
  if (!pending) co_return std::unexpected(pending.error());
  auto confirmations = flight->expect(flights::ReplyKind::Confirmation);
  if (!confirmations) co_return std::unexpected(confirmations.error());
  auto sent = co_await transport.send_peer_session_control(
      peer, control::encode(flight->request_id(), control::Establishment{pending->establishment()}));
  if (!sent) co_return std::unexpected(sent.error());
  auto confirmation = co_await *confirmations;
  co_return confirmed(std::move(*pending), confirmation);
}

}  // namespace relay_lib::transport::peer_authentication
