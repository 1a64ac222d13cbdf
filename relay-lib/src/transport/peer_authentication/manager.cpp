/*
 * Sets up, shares and drops the sending sessions to peers. begin_setup yields a usable session,
 * leadership of a new setup or a place behind one already running. The leader ends through
 * conclude and LeaderGuard::finish, which store the session and publish the outcome to the
 * followers. outbound_mutex_ keeps the flight map, the expiry index and the stored senders in
 * step, so changes to them are made under it. Whoever removes a flight also publishes a result, so
 * followers are not left waiting.
 */
#include "platform/blake3.hpp"
#include "platform/log.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "relay_lib/labels.hpp"
#include "relay_lib/transport/peer_authentication.hpp"

namespace relay_lib::transport::peer_authentication {

namespace manager_detail {

std::unexpected<PeerSessionError> refuse(PeerSessionError::Kind kind) { return std::unexpected(PeerSessionError(kind)); }

}  // namespace manager_detail

// The initiating and the responding side both use this one binding, so the two ends agree on it.
// It is hashed once, on first use.
crypto::session::SessionBinding peer_session_binding() {
  static const crypto::session::SessionBinding binding{
      crypto::session::SessionRole::Endpoint, platform::blake3::hash(platform::as_bytes(labels::PEER_SESSION_BINDING))};
  return binding;
}

std::expected<std::shared_ptr<PeerSessionManager>, PeerSessionError> PeerSessionManager::create(
    crypto::SigningKey identity_key, const platform::Clock& clock) {
  auto receivers = crypto::session::ReceiverSessionRegistry::create(identity_key, RECEIVER_LIMITS, clock);
  if (!receivers) return std::unexpected(PeerSessionError(receivers.error()));
  return std::shared_ptr<PeerSessionManager>(
      new PeerSessionManager(std::move(identity_key), std::move(*receivers), clock));
}

// local_identity_ is derived from the member because the parameter has been moved from;
// identity_key_ must therefore stay declared before it.
PeerSessionManager::PeerSessionManager(crypto::SigningKey identity_key,
                                       std::unique_ptr<crypto::session::ReceiverSessionRegistry> receivers,
                                       const platform::Clock& clock)
    : identity_key_(std::move(identity_key)),
      local_identity_(crypto::AsymCrypt::verifying_key_to_string(identity_key_.verifying_key())),
      clock_(clock),
      receivers_(std::move(receivers)) {}

PeerSessionManager::~PeerSessionManager() = default;

std::optional<SharedSendSession> PeerSessionManager::usable_sender(const std::string& peer) const {
  // The outer optional is empty for an unknown peer and the inner one for a session that can no
  // longer encrypt; value_or folds both into none.
  return senders_
      .inspect(peer, [](const SharedSendSession& session) {
        return session->can_encrypt() ? std::optional(session) : std::nullopt;
      })
      .value_or(std::nullopt);
}

PeerSessionManager::Begun PeerSessionManager::begin_setup(const std::string& peer) {
  using Kind = PeerSessionError::Kind;
  if (peer == local_identity_) return manager_detail::refuse(Kind::SelfPeer);
  auto peer_key = crypto::AsymCrypt::verifying_key_from_string(peer);
  // Text that parses but does not encode back to itself is refused, so one peer cannot occupy
  // several map keys.
  if (!peer_key || crypto::AsymCrypt::verifying_key_to_string(*peer_key) != peer) {
    return manager_detail::refuse(Kind::InvalidPeer);
  }

  std::shared_ptr<flights::Flight> joined;
  std::optional<SharedSendSession> unusable;  // released after the lock
  {
    std::lock_guard lock(outbound_mutex_);
    // Pruned first so that expired sessions do not count towards MAX_PEERS.
    outbound_.prune(senders_, clock_.now());
    if (auto stored = senders_.get(peer)) {
      if ((*stored)->can_encrypt()) return std::move(*stored);
      senders_.erase(peer);
      outbound_.expiries.erase({(*stored)->state().expires(), peer});
      unusable = std::move(stored);
    }
    if (auto flight = outbound_.flights.find(peer); flight != outbound_.flights.end()) {
      joined = flight->second;
    } else {
      if (outbound_.flights.size() >= MAX_FLIGHTS) return manager_detail::refuse(Kind::SetupBusy);
      // A running flight counts as a future session: were the limit 10, 7 stored sessions and 3
      // flights would refuse the next peer.
      if (senders_.size() + outbound_.flights.size() >= MAX_PEERS) return manager_detail::refuse(Kind::Capacity);
      auto created = std::make_shared<flights::Flight>();
      // Entered under the same lock that found no flight, so later callers join this setup instead
      // of starting another.
      outbound_.flights.emplace(peer, created);
      return Lead{flights::LeaderGuard(*this, peer, std::move(created)), std::move(*peer_key)};
    }
  }
  // Follower places are limited, and a caller who finds none is refused at once instead of
  // waiting.
  auto permit = joined->followers().try_acquire();
  if (!permit) return manager_detail::refuse(Kind::SetupBusy);
  return Follow{std::move(joined), std::move(*permit)};
}

platform::runtime::Task<SetupResult> PeerSessionManager::follow(Follow follower) {
  co_return co_await flights::published_result(follower.flight->subscribe());
}

SetupResult PeerSessionManager::conclude(flights::LeaderGuard guard, const std::string& peer,
                                         platform::Instant started, SetupResult result) {
  const platform::Duration elapsed = platform::runtime::now() - started;
  // A session that arrives only after the budget is not used.
  if (result && elapsed >= SETUP_BUDGET) result = manager_detail::refuse(PeerSessionError::Kind::Timeout);
  const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  if (result) {
    VLOG_INFO(LOG_TARGET, "peer session established", {"peer", peer}, {"elapsed_ms", elapsed_ms});
  } else {
    VLOG_WARN(LOG_TARGET, "peer session establishment failed", {"peer", peer}, {"elapsed_ms", elapsed_ms},
              {"error", to_string(result.error())});
  }
  // finish can still answer Cancelled here, if the flight was invalidated in the meantime.
  return std::move(guard).finish(std::move(result));
}

std::expected<std::shared_ptr<crypto::session::ReceiveSession>, PeerSessionError> PeerSessionManager::receiver(
    const crypto::session::SessionId& session_id) const {
  auto session = receivers_->get(session_id);
  if (!session) return std::unexpected(PeerSessionError(session.error()));
  return std::move(*session);
}

// A session that has been replaced does not count as current, even if it could still encrypt.
bool PeerSessionManager::is_current_sender(const std::string& peer, const SharedSendSession& session) const {
  return senders_
      .inspect(peer,
               [&session](const SharedSendSession& stored) { return stored == session && stored->can_encrypt(); })
      .value_or(false);
}

std::optional<platform::Instant> PeerSessionManager::sender_expires_at(const std::string& peer) const {
  return senders_
      .inspect(peer,
               [](const SharedSendSession& stored) {
                 return stored->can_encrypt() ? std::optional(stored->state().expires()) : std::nullopt;
               })
      .value_or(std::nullopt);
}

std::expected<bool, PeerSessionError> PeerSessionManager::invalidate_sender(std::string_view peer) {
  return invalidate(peer, true);
}

std::expected<bool, PeerSessionError> PeerSessionManager::invalidate(std::string_view peer, bool cancel_setup) {
  const std::string key(peer);
  std::optional<SharedSendSession> removed;  // released after the lock
  std::shared_ptr<flights::Flight> cancelled;
  std::lock_guard lock(outbound_mutex_);
  removed = senders_.erase(key);
  if (removed) outbound_.expiries.erase({(*removed)->state().expires(), key});
  // With cancel_setup false, a running setup is left alone unless a stored session was removed as
  // well.
  if (!removed && !cancel_setup) return false;
  if (auto flight = outbound_.flights.find(key); flight != outbound_.flights.end()) {
    cancelled = std::move(flight->second);
    // Once the entry is gone, the leader's finish sees that its flight was withdrawn and stores
    // nothing.
    outbound_.flights.erase(flight);
    cancelled->publish(manager_detail::refuse(PeerSessionError::Kind::Cancelled));
  }
  return removed.has_value() || cancelled != nullptr;
}

std::expected<crypto::session::PendingSendSession, PeerSessionError> PeerSessionManager::pending_session(
    const crypto::VerifyingKey& peer_key, const control::ControlBytes& challenge) const {
  auto pending = crypto::session::PendingSendSession::create(identity_key_, peer_key, peer_session_binding(), challenge,
                                                             SEND_LIFETIME, clock_);
  if (!pending) return std::unexpected(PeerSessionError(pending.error()));
  return std::move(*pending);
}

SetupResult PeerSessionManager::confirmed(
    crypto::session::PendingSendSession pending,
    const std::expected<control::ControlBytes, platform::runtime::oneshot::RecvError>& reply) {
  if (!reply) return manager_detail::refuse(PeerSessionError::Kind::Cancelled);
  auto session = std::move(pending).confirm(*reply);
  if (!session) return std::unexpected(PeerSessionError(session.error()));
  return std::move(*session);
}

namespace flights {

LeaderGuard::~LeaderGuard() {
  if (!flight_) return;
  std::lock_guard lock(manager_->outbound_mutex_);
  auto& flights = manager_->outbound_.flights;
  // After an invalidation another leader may have a flight under the same peer, so just this
  // guard's own is erased.
  if (auto it = flights.find(peer_); it != flights.end() && it->second == flight_) flights.erase(it);
  flight_->publish(std::unexpected(PeerSessionError(PeerSessionError::Kind::Cancelled)));
}

SetupResult LeaderGuard::finish(SetupResult result) && {
  std::optional<SharedSendSession> replaced;  // released after the lock
  std::lock_guard lock(manager_->outbound_mutex_);
  auto& flights = manager_->outbound_.flights;
  auto it = flights.find(peer_);
  // flight_ stays set on this path, so the destructor still publishes Cancelled once this lock is
  // free.
  if (it == flights.end() || it->second != flight_) return std::unexpected(PeerSessionError(PeerSessionError::Kind::Cancelled));
  flights.erase(it);
  if (result) {
    // Index entry and session are stored together so that prune can find the session by its
    // expiry.
    manager_->outbound_.expiries.emplace((*result)->state().expires(), peer_);
    replaced = manager_->senders_.insert_or_assign(peer_, *result);
  }
  // Clearing flight_ tells the destructor there is nothing left to do. Followers hear of the
  // result after the session is stored, so a lookup on waking can find it.
  std::exchange(flight_, nullptr)->publish(result);
  return result;
}

}  // namespace flights

}  // namespace relay_lib::transport::peer_authentication
