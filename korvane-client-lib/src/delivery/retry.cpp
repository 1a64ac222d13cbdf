/*
 * Walks a snapshot of the pending messages, expires the old ones and makes one attempt for each
 * that is due. An attempt prepares the message, registers the expected acknowledgement and sends,
 * and reports its result as an outcome without changing the pending table itself. The pass hands
 * that outcome to settle_attempt, which ends the claim or schedules the next try.
 */
#include "delivery/retry.hpp"

#include "delivery/preview.hpp"

namespace korvane_client_lib::delivery {

namespace retry_detail {

namespace runtime = platform::runtime;
using relay_lib::circuit::attempt_ledger::RouteAttempt;

runtime::Task<PendingAttemptOutcome> attempt(DeliveryHost& host, const std::string& message_id,
                                             const PendingMessage& claimed) {
  const events::Notifier& notifier = host.notifier();
  // Without a token no acknowledgement could be matched to the message, and a transmitted one
  // would stay in flight, so it fails before anything is sent.
  if (claimed.requires_ack && !claimed.ack_token) {
    notifier.notify_log("[SEND] acknowledged message lacks a receipt token");
    co_return PendingAttemptOutcome::PreparationFailed;
  }
  // Copies are given away because message_id and claimed are still needed after the preparation,
  // for tracking and for the log.
  std::string id = message_id;
  PendingMessage message = claimed;
  auto prepared = co_await host.prepare_message(std::move(id), std::move(message));
  if (!prepared) {
    const PreparationFailure& failure = prepared.error();
    switch (failure.step) {
      case PreparationFailure::Step::NoSigningKey:
      case PreparationFailure::Step::NoRelayClient:
        break;
      case PreparationFailure::Step::BlockBuild:
      case PreparationFailure::Step::NoCircuitRoute:
        notifier.notify_log("[SEND] [" + std::string(preview(message_id)) + "] route build deferred: " + failure.detail);
        break;
      case PreparationFailure::Step::Mining:
        notifier.notify_log("managed delivery preparation failed: " + failure.detail);
        break;
    }
    co_return PendingAttemptOutcome::PreparationFailed;
  }
  std::optional<Instant> tracked_since;
  if (claimed.ack_token) {
    const Instant now = host.circuits().clock().now();
    RouteAttempt<PendingAckContext> tracking{(*prepared)->circuit(), claimed.sender, claimed.target,
                                             PendingAckContext{message_id, claimed.created_at}, now};
    // Tracking starts before the send, so an acknowledgement that arrives while the send is still
    // suspended already finds its attempt.
    if (host.pending().acknowledgements().begin(*claimed.ack_token, std::move(tracking))) {
      tracked_since = now;
    } else {
      // The send goes ahead untracked.
      notifier.notify_log("[" + std::string(host.instance_tag()) +
                          "] ACK tracking refused: route attempt ledger capacity is exhausted");
    }
  }
  const bool sent = co_await (*prepared)->send();
  if (sent) co_return PendingAttemptOutcome::Transmitted;
  if (tracked_since) {
    // Comparing the start time limits the release to the attempt begun by this call; another one
    // held under the same token stays.
    host.pending().acknowledgements().release_if(
        *claimed.ack_token, [&](const RouteAttempt<PendingAckContext>& held) { return held.started_at == *tracked_since; });
  }
  co_return PendingAttemptOutcome::SendFailed;
}

}  // namespace retry_detail

platform::runtime::Task<void> retry_pending_messages(std::shared_ptr<DeliveryHost> host) {
  PendingDelivery& pending = host->pending();
  const Instant now = host->circuits().clock().now();
  for (auto& [message_id, message] : pending.table().snapshot()) {
    // Tested ahead of the in-flight check so that messages still waiting for an acknowledgement
    // expire as well. With the 120 s lifetime, an age of exactly 120 s already counts.
    if (now - message.created_at >= PENDING_LIFETIME) {
      pending.expire(message_id, message);
      continue;
    }
    if (message.in_flight || (message.next_attempt_at && *message.next_attempt_at > now)) continue;
    // Earlier attempts in this loop may have suspended for a while, so the snapshot can be
    // outdated; claim decides on the current entry and returns nothing if it is gone, taken or not
    // yet due.
    auto claimed = pending.table().claim(message_id);
    if (!claimed) continue;
    const PendingAttemptOutcome outcome = co_await retry_detail::attempt(*host, message_id, *claimed);
    pending.settle_attempt(message_id, *claimed, outcome);
  }
}

}  // namespace korvane_client_lib::delivery
