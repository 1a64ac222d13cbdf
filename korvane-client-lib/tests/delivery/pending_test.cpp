// Pending messages: the table's claims and back-off, stale acknowledgement attempts, and
// passes of the retry loop through a fake host.

#include <gtest/gtest.h>

#include <chrono>

#include "delivery/retry.hpp"
#include "delivery_host_fake.hpp"
#include "platform/runtime/time.hpp"
#include "test_support/co_assert.hpp"

namespace korvane_client_lib::delivery::testing {
namespace {

using namespace std::chrono_literals;
namespace runtime = platform::runtime;
using runtime::Runtime;
using runtime::Task;
using Outcome = PendingAttemptOutcome;

// The creation time is the one field every caller must choose. It sets the message's age and also
// tells one instance of an id from another when the table releases or removes it.
PendingMessage message_at(Instant created, std::string sender = "me", std::string target = "you") {
  PendingMessage message;
  message.body = std::string("hello");
  message.sender = std::move(sender);
  message.target = std::move(target);
  message.created_at = created;
  return message;
}

TEST(PendingMessages, FailedAttemptsBackOffAndALostRouteRetriesAtOnce) {
  platform::ManualClock clock;
  PendingMessages table(clock);
  table.insert("m", message_at(clock.now()));
  // The wait doubles after each failure and is capped: the sixth would be 32 s and becomes 30 s,
  // as does the seventh.
  const std::vector<Duration> backoff = {1s, 2s, 4s, 8s, 16s, 30s, 30s};
  for (Duration wait : backoff) {
    auto claimed = table.claim("m");
    ASSERT_TRUE(claimed);
    EXPECT_FALSE(table.claim("m"));  // in flight
    table.release("m", claimed->created_at, Outcome::SendFailed);
    // Checks both sides of the limit. One nanosecond before the wait ends the claim is refused,
    // and at the exact end the next claim, at the top of the loop or after it, succeeds.
    clock.advance(wait - 1ns);
    EXPECT_FALSE(table.claim("m")) << wait.count();
    clock.advance(1ns);
  }
  auto claimed = table.claim("m");
  ASSERT_TRUE(claimed);
  // The clock does not move between this release and the next claim, so a lost route skips the
  // wait even after seven failures.
  table.release("m", claimed->created_at, Outcome::RouteLost);
  EXPECT_TRUE(table.claim("m"));
  // Another instance of the message is never touched.
  EXPECT_FALSE(table.remove_if("m", claimed->created_at + 1ns));
  // Removal works although the message has just been claimed again and is in flight.
  EXPECT_TRUE(table.remove_if("m", claimed->created_at));
}

TEST(PendingMessages, SnapshotsOrderDeadlinesAndRouteChecks) {
  platform::ManualClock clock;
  PendingMessages table(clock);
  const Instant start = clock.now();
  table.insert("b", message_at(start));
  table.insert("a", message_at(start));
  // Older by 5 s and with another target, so it sorts first and forms its own (sender, target)
  // pair.
  table.insert("old", message_at(start - 5s, "me", "elsewhere"));
  std::vector<std::string> order;
  for (auto& [id, message] : table.snapshot()) order.push_back(id);
  // Oldest first, with equal times ordered by id: "a" precedes "b" although it was inserted later.
  EXPECT_EQ(order, (std::vector<std::string>{"old", "a", "b"}));
  EXPECT_EQ(table.next_deadline(), start - 5s + PENDING_LIFETIME);

  // Claimed and in flight, a message counts only by its expiry.
  auto claimed = table.claim("old");
  table.release("old", claimed->created_at, Outcome::PreparationFailed);
  // The first failure's wait of 1 s ends before any of the messages expires, so it becomes the
  // nearest deadline.
  EXPECT_EQ(table.next_deadline(), start + 1s);
  claimed = table.claim("a");
  table.release("a", claimed->created_at, Outcome::PreparationFailed);
  claimed = table.claim("b");
  table.release("b", claimed->created_at, Outcome::PreparationFailed);
  // Asked once per (sender, target): "a" and "b" share theirs.
  std::size_t asked = 0;
  // The callback answers true only for "you", which frees "a" and "b" from their back-off. The
  // result counts messages, while `asked` counts pairs, and both happen to be 2.
  EXPECT_EQ(table.expedite([&](std::string_view, std::string_view target) {
    ++asked;
    return target == "you";
  }), 2u);
  EXPECT_EQ(asked, 2u);
  EXPECT_TRUE(table.claim("a"));
  // Its pair was answered false and the clock has not moved, so its 1 s wait still holds.
  EXPECT_FALSE(table.claim("old"));
}

TEST(PendingDelivery, StaleAcknowledgementAttemptsReleaseTheirMessages) {
  auto runtime = Runtime::current_thread({.virtual_time = true});
  runtime.block_on([]() -> Task<void> {
    FakeHost host;
    const auto usable = host.usable_circuit();
    // The third circuit id is freshly generated and unknown to the circuit manager, so its attempt
    // counts as lost.
    const std::vector<std::pair<std::string, relay_lib::circuit::CircuitId>> attempts = {
        {"expired-1", usable}, {"expired-2", usable}, {"lost", relay_lib::circuit::CircuitId::generate()}};
    for (const auto& [id, circuit] : attempts) {
      PendingMessage message = message_at(runtime::now(), host.local.text, host.peer.text);
      message.requires_ack = true;
      message.ack_token = platform::uuid::random_v4();
      // Inserted and then claimed, so that each message is in flight when its attempt goes stale
      // and there is a claim to release.
      host.pending().table().insert(id, message);
      (void)host.pending().table().claim(id);
      // The attempt carries the creation time along with the id, so that settling it can be
      // matched to this instance of the message.
      relay_lib::circuit::attempt_ledger::RouteAttempt<PendingAckContext> attempt{
          circuit, host.local.text, host.peer.text, PendingAckContext{id, message.created_at}, runtime::now()};
      CO_ASSERT_TRUE(host.pending().acknowledgements().begin(*message.ack_token, std::move(attempt)));
    }
    // Just past the 30 s limit for all three attempts. "lost" is equally old but is still treated
    // as rerouted, so an unusable circuit takes precedence over age.
    co_await runtime::sleep(31s);
    // Counts the rerouted message only, not the two expired attempts.
    EXPECT_EQ(host.pending().settle_stale_acks(), 1u);
    co_await host.settle();
    // Ids are shortened to eight characters, so both expired messages give the same line and their
    // relative order does not matter.
    EXPECT_EQ(host.listener->lines(),
              (std::vector<std::string>{"[abcd1234] ACK attempt expired after 30s for expired-; durable retry remains active",
                                        "[abcd1234] ACK attempt expired after 30s for expired-; durable retry remains active",
                                        "[abcd1234] Rerouting 1 in-flight message(s) whose circuit is no longer usable"}));
    EXPECT_TRUE(host.pending().table().claim("lost"));      // at once
    EXPECT_FALSE(host.pending().table().claim("expired-1"));  // after its back-off
    EXPECT_EQ(host.pending().acknowledgements().size(), 0u);
  }());
}

TEST(RetryPass, ExpiresSendsAndSettlesEveryClaimedMessage) {
  auto runtime = Runtime::current_thread({.virtual_time = true});
  runtime.block_on([]() -> Task<void> {
    auto host = std::make_shared<FakeHost>();
    PendingMessages& table = host->pending().table();
    const Instant now = runtime::now();
    // Old enough to have outlived its lifetime, so the pass reports it as timed out without
    // sending it.
    table.insert("stale", message_at(now - 120s, host->local.text, host->peer.text));
    table.insert("plain", message_at(now, host->local.text, host->peer.text));
    // Wants an acknowledgement but has no token to match one, so it is logged and not sent, yet
    // stays in the table.
    PendingMessage untokened = message_at(now, host->local.text, host->peer.text);
    untokened.requires_ack = true;
    table.insert("untokened", untokened);
    PendingMessage tracked = untokened;
    tracked.ack_token = platform::uuid::random_v4();
    table.insert("tracked", tracked);

    co_await retry_pending_messages(host);
    co_await host->settle();
    EXPECT_EQ(host->listener->deliveries(),
              (std::vector<std::pair<std::string, events::DeliveryState>>{{"stale", events::DeliveryState::TimedOut},
                                                                          {"plain", events::DeliveryState::Sent}}));
    EXPECT_EQ(host->listener->lines(), std::vector<std::string>{"[SEND] acknowledged message lacks a receipt token"});
    // "untokened" and "tracked" remain. "stale" left by expiry, and "plain" once it was sent, as
    // it awaits no acknowledgement.
    EXPECT_EQ(table.size(), 2u);
    EXPECT_EQ(host->pending().acknowledgements().size(), 1u);  // "tracked" waits for its acknowledgement
    // One block each for "plain" and "tracked".
    EXPECT_EQ(host->blocks->sent.size(), 2u);

    // A later pass skips the tracked message in flight; a failed send withdraws its tracking.
    table.remove_if("untokened", now);
    // A copy with its own token, so its tracking is separate from that of "tracked".
    PendingMessage failing = tracked;
    failing.ack_token = platform::uuid::random_v4();
    table.insert("failing", failing);
    host->blocks->succeed = false;
    co_await retry_pending_messages(host);
    // The log also records sends that fail. One more entry means that only "failing" was tried in
    // this pass.
    EXPECT_EQ(host->blocks->sent.size(), 3u);
    EXPECT_EQ(host->pending().acknowledgements().size(), 1u);
    EXPECT_FALSE(table.claim("failing"));  // backing off
    // The failed send woke the retry loop.
    auto woken = co_await runtime::timeout(1ms, host->pending().retry_wakeup().notified());
    // The wake-up came before this wait began, so it must have been kept for the next waiter. A
    // timeout here would mean that the failure did not signal the loop.
    EXPECT_TRUE(woken.has_value());
  }());
}

}  // namespace
}  // namespace korvane_client_lib::delivery::testing
