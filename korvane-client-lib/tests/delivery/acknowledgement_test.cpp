// Acknowledgements: the scheduler's bounds and refusals, the task's wait for a route with
// its deadline, and settling an arriving acknowledgement against the pending messages.

#include <gtest/gtest.h>

#include <chrono>

#include "delivery/preview.hpp"
#include "delivery_host_fake.hpp"
#include "platform/runtime/time.hpp"
#include "test_support/co_assert.hpp"

namespace korvane_client_lib::delivery::testing {
namespace {

using namespace std::chrono_literals;
namespace runtime = platform::runtime;
using runtime::Runtime;
using runtime::Task;
using Refusal = AcknowledgementRefusal::Kind;

// An empty peer stands for the host's usual peer. The token is random on each call, so
// acknowledgements for one message id still differ.
Acknowledgement ack_of(const FakeHost& host, std::string message_id, std::string peer = {}) {
  return Acknowledgement{peer.empty() ? host.peer.text : std::move(peer), std::move(message_id),
                         host.local.text, platform::uuid::random_v4()};
}

// Two limits are checked apart from each other: 32 in flight for one sender, and 64 sends across
// all senders. The first part fills one sender's share with route waits, the second spreads its
// sends over many senders.
TEST(Acknowledgements, AreBoundedPerSenderAndBySendAndRouteWaitPermits) {
  auto runtime = Runtime::current_thread({.virtual_time = true});
  runtime.block_on([]() -> Task<void> {
    auto host = std::make_shared<FakeHost>();
    // Without a route each waits up to 10 s: 32 fill the sender's share.
    for (int i = 0; i < 32; ++i) CO_ASSERT_TRUE(host->scheduler.spawn(host, ack_of(*host, "w" + std::to_string(i))));
    // The 33rd for the same sender is refused at once rather than queued.
    auto over = host->scheduler.spawn(host, ack_of(*host, "w32"));
    CO_ASSERT_TRUE(!over.has_value());
    EXPECT_EQ(over.error().kind, Refusal::SenderAtCapacity);
    EXPECT_EQ(to_string(AcknowledgementRefusal{Refusal::SenderAtCapacity, {}}),
              "sender already has its maximum of in-flight acknowledgements");

    // With a route and the network held shut, 64 hold the send permits.
    host->route = VerifiedRoute{host->usable_circuit(), nullptr};
    // Takes the permits that FakeBlock::send waits for and forgets them, so they do not return
    // when the permit object dies. Every send now stops inside the fake network and keeps its
    // slot.
    host->blocks->gate.try_acquire(1'000'000)->forget();
    std::vector<Identity> senders;
    for (int i = 0; i < 64; ++i) {
      // Each send uses a fresh identity, so the limit per sender cannot be the one that is hit. It
      // must be a real key, because the acknowledgement is encrypted to it.
      senders.push_back(new_identity());
      CO_ASSERT_TRUE(host->scheduler.spawn(host, ack_of(*host, "s", senders.back().text)));
    }
    // Lets the spawned tasks run as far as the closed gate.
    co_await runtime::sleep(1ms);
    // The sender is new and has nothing in flight, so only the shared send limit can refuse it.
    auto no_room = host->scheduler.spawn(host, ack_of(*host, "s", new_identity().text));
    CO_ASSERT_TRUE(!no_room.has_value());
    EXPECT_EQ(no_room.error().kind, Refusal::SendCapacity);
    // A peer text that is no key refuses, and gives its claim back.
    auto refused = host->scheduler.spawn(host, ack_of(*host, "x", "not-a-key"));
    // The send slots are still full here, yet the reason is the encryption failure: that step
    // comes before the one for send capacity.
    CO_ASSERT_TRUE(!refused.has_value());
    EXPECT_EQ(refused.error().kind, Refusal::Encryption);
    EXPECT_EQ(to_string(refused.error()).rfind("acknowledgement encryption failed: ", 0), 0u);
    EXPECT_EQ(host->scheduler.in_flight_for("not-a-key"), 0u);

    // Once the route waits are over, the first sender may have one more.
    host->route.reset();
    // Eleven seconds carry the clock past the 10 s route wait, after which the expired tasks must
    // have given their claims back.
    co_await runtime::sleep(11s);
    EXPECT_EQ(host->scheduler.in_flight_for(host->peer.text), 0u);
    EXPECT_TRUE(host->scheduler.spawn(host, ack_of(*host, "again")));
    // Puts back exactly what was forgotten above, so the held sends are no longer stuck.
    host->blocks->gate.add_permits(1'000'000);
    host->scheduler.abort_all();
  }());
}

// The fake's configured verification timeout is 30 s, so the 10 s cap decides. The two sleeps
// bracket it: nothing is logged at 9,999 ms, and the failure is there at 10,001 ms.
TEST(Acknowledgements, WaitForARouteUntilTheVerificationTimeoutAtMost10Seconds) {
  auto runtime = Runtime::current_thread({.virtual_time = true});
  runtime.block_on([]() -> Task<void> {
    auto host = std::make_shared<FakeHost>();
    CO_ASSERT_TRUE(host->scheduler.spawn(host, ack_of(*host, "late")));
    co_await runtime::sleep(9'999ms);
    EXPECT_TRUE(host->listener->lines().empty());  // still waiting: min(30 s, 10 s)
    co_await runtime::sleep(2ms);
    const std::string peer(preview(host->peer.text));
    EXPECT_EQ(host->listener->lines(), std::vector<std::string>{"ACK FAILED for late to " + peer + ": no verified route to " +
                                                                peer + " for ACK: no verified circuit"});
    // At least one request must have gone out, but the exact number is left open.
    EXPECT_GE(host->verification_requests, 1u);

    // A route verified while the task waits ends the wait at once.
    CO_ASSERT_TRUE(host->scheduler.spawn(host, ack_of(*host, "soon")));
    co_await runtime::sleep(1s);
    host->route = VerifiedRoute{host->usable_circuit(), nullptr};
    const auto verified_at = runtime::now();
    // The route is a plain field of the fake, so setting it signals nothing; this notification is
    // what tells the waiting task to look again.
    host->manager->notify_state_changed();
    co_await host->settle();
    EXPECT_EQ(host->blocks->sent.size(), 1u);
    // Far below the 10 s limit, so the task was woken and did not sit out its wait.
    EXPECT_LT(runtime::now() - verified_at, 100ms);
    EXPECT_EQ(host->listener->lines().back(), "ACK sent for msg soon to " + peer);

    // A failed preparation is reported once with its step.
    host->preparation_failure = PreparationFailure{PreparationFailure::Step::Mining, "budget closed"};
    CO_ASSERT_TRUE(host->scheduler.spawn(host, ack_of(*host, "mined")));
    co_await host->settle();
    EXPECT_EQ(host->listener->lines().back(), "ACK FAILED for mined to " + peer + ": ACK managed mining failed: budget closed");
  }());
}

// The waiting task must not keep its host alive. The listener is held separately so that it can
// still be read after the host is gone, and 20 s runs well past the point where a timeout would
// have been logged.
TEST(Acknowledgements, AnEngineGoneWhileWaitingEndsTheTaskSilently) {
  auto runtime = Runtime::current_thread({.virtual_time = true});
  runtime.block_on([]() -> Task<void> {
    auto host = std::make_shared<FakeHost>();
    auto listener = host->listener;
    CO_ASSERT_TRUE(host->scheduler.spawn(host, ack_of(*host, "orphan")));
    co_await runtime::sleep(1s);
    host.reset();
    co_await runtime::sleep(20s);
    EXPECT_TRUE(listener->lines().empty());
  }());
}

// The order of the members matters: they are initialized as declared, and the circuit is made
// through the host.
struct SettleRig {
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  platform::uuid::Uuid token = platform::uuid::random_v4();
  relay_lib::circuit::CircuitId circuit = host->usable_circuit();

  // A pending message to the peer whose acknowledgement attempt is in flight.
  void send_pending() {
    PendingMessage message;
    message.body = std::string("hello");
    message.target = host->peer.text;
    message.sender = host->local.text;
    message.created_at = runtime::now();
    message.requires_ack = true;
    message.ack_token = token;
    message.in_flight = true;
    // Settling needs both records: the message in the pending table and the route attempt in the
    // ledger under the same token. They are tied by the id message-1 and an identical created_at.
    host->pending().table().insert("message-1", message);
    relay_lib::circuit::attempt_ledger::RouteAttempt<PendingAckContext> attempt{
        circuit, host->local.text, host->peer.text, PendingAckContext{"message-1", message.created_at}, runtime::now()};
    // ASSERT_TRUE works here because the function returns void, but a failure leaves only this
    // helper and not the calling test.
    ASSERT_TRUE(host->pending().acknowledgements().begin(token, std::move(attempt)));
  }
};

TEST(Acknowledgements, AnArrivingAcknowledgementSettlesItsMessageOnce) {
  auto runtime = Runtime::current_thread({.virtual_time = true});
  runtime.block_on([]() -> Task<void> {
    SettleRig rig;
    FakeHost& host = *rig.host;
    rig.send_pending();
    const std::string peer(preview(host.peer.text));
    // From another identity: ignored, the attempt stays.
    const Identity stranger = new_identity();
    // The token matches but the sender does not. The attempt must survive this, or the genuine
    // acknowledgement that follows would be treated as late.
    settle_acknowledgement(host, rig.token, stranger.text, host.local.text);
    settle_acknowledgement(host, rig.token, host.peer.text, host.local.text);
    // A repeat of the settled token and a token that was never issued take the same path: both
    // find no attempt and log the same line.
    settle_acknowledgement(host, rig.token, host.peer.text, host.local.text);
    settle_acknowledgement(host, platform::uuid::random_v4(), host.peer.text, host.local.text);
    // Listener calls travel through the event dispatcher, so they are visible only after it has
    // drained.
    co_await host.settle();
    // The log shortens the message id to its first eight characters, message-1 becoming message-,
    // while the delivery event below carries the full id.
    EXPECT_EQ(host.listener->lines(),
              (std::vector<std::string>{"Ignoring ACK from unexpected identity " + std::string(preview(stranger.text)),
                                        "ACK received for msg message- from " + peer,
                                        "Ignoring late ACK from " + peer + "; no attempt is pending",
                                        "Ignoring late ACK from " + peer + "; no attempt is pending"}));
    EXPECT_EQ(host.listener->deliveries(),
              (std::vector<std::pair<std::string, events::DeliveryState>>{{"message-1", events::DeliveryState::Acknowledged}}));
    EXPECT_EQ(host.pending().table().size(), 0u);
    // The acknowledgement also counts as proof that the circuit reaches the peer, which becomes
    // one of its verified targets.
    EXPECT_TRUE(host.manager->circuit_snapshot(rig.circuit)->verified_targets->contains(host.peer.text));
  }());
}

}  // namespace
}  // namespace korvane_client_lib::delivery::testing
