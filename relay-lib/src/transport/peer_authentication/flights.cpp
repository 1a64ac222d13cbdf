/*
 * Carries replies and outcomes between the parties to an outbound setup. expect opens a slot for a
 * single kind of reply, deliver fills it from incoming control, and published_result waits until
 * an outcome is there. Separately, prune uses the expiry index to drop send sessions whose time
 * has come.
 */
#include "relay_lib/transport/peer_authentication/flights.hpp"

#include "platform/random.hpp"

namespace relay_lib::transport::peer_authentication::flights {

Flight::Flight()
    : result_(platform::runtime::watch::channel<std::optional<SetupResult>>(std::nullopt).first),
      request_id_(platform::random_array<32>()) {}

std::expected<platform::runtime::oneshot::Receiver<control::ControlBytes>, PeerSessionError> Flight::expect(
    ReplyKind kind) {
  std::lock_guard lock(expected_mutex_);
  if (expected_) return std::unexpected(PeerSessionError(PeerSessionError::Kind::UnexpectedControl));
  auto [sender, receiver] = platform::runtime::oneshot::channel<control::ControlBytes>();
  expected_.emplace(ExpectedReply{std::move(sender), kind});
  return std::move(receiver);
}

std::expected<void, PeerSessionError> Flight::deliver(ReplyKind kind, const control::ControlBytes& value) {
  std::optional<ExpectedReply> taken;
  {
    std::lock_guard lock(expected_mutex_);
    if (!expected_ || expected_->kind != kind) {
      return std::unexpected(PeerSessionError(PeerSessionError::Kind::UnexpectedControl));
    }
    // Emptying the slot makes a repeated reply fail as UnexpectedControl, while a reply of the
    // wrong kind has left it open for the right one.
    taken.swap(expected_);
  }
  if (!std::move(taken->sender).send(value)) return std::unexpected(PeerSessionError(PeerSessionError::Kind::Cancelled));
  return {};
}

platform::runtime::Task<SetupResult> published_result(
    platform::runtime::watch::Receiver<std::optional<SetupResult>> receiver) {
  for (;;) {
    // Looking before waiting finds a result that was published before the subscription.
    if (auto current = receiver.borrow_and_update()) co_return std::move(*current);
    if (!co_await receiver.changed()) co_return std::unexpected(PeerSessionError(PeerSessionError::Kind::Cancelled));
  }
}

void OutboundState::prune(SendSessions& senders, platform::Instant now) {
  while (!expiries.empty()) {
    auto oldest = expiries.begin();
    if (oldest->first > now) return;
    const platform::Instant expiry = oldest->first;
    auto entry = expiries.extract(oldest);
    // The expiry must match, so an old index entry at 100 does not remove a newer session of the
    // same peer that expires at 160.
    senders.erase_if(entry.value().second,
                     [expiry](const SharedSendSession& session) { return session->state().expires() == expiry; });
  }
}

}  // namespace relay_lib::transport::peer_authentication::flights
