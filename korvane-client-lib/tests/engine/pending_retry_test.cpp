// Pending-message retries run by the maintenance loop, on virtual time and without a
// relay: every full run tries the due messages (each attempt fails for want of a relay and
// backs off) until a message is given up 120 s after it was queued, and an applied reroute
// runs a retry pass at once, without waiting for the next run.

#include <gtest/gtest.h>

#include "korvane_client_lib/network/engine.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "new_keys.hpp"
#include "recording_events.hpp"
#include "test_support/co_assert.hpp"

namespace korvane_client_lib::network {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using engine_testing::RecordingEvents;

struct RetryFixture {
  std::shared_ptr<NetworkEngine> engine;
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  std::string identity;
  std::string peer = engine_testing::new_identity();

  RetryFixture() {
    EngineConfig config;
    config.network = std::make_shared<const NetworkConfig>();
    config.profile = EngineProfile::Messaging;
    engine = NetworkEngine::create(std::move(config), rt::current());
    identity = engine->register_identity(engine_testing::new_key(), events);
  }

  void queue(const std::string& id, platform::Instant created_at) const {
    delivery::PendingMessage message;
    message.body = std::string("hello");
    message.target = peer;
    message.sender = identity;
    message.created_at = created_at;
    engine->pending_delivery().table().insert(id, message);
  }

  std::optional<delivery::PendingMessage> pending(const std::string& id) const {
    for (auto& [message_id, message] : engine->pending_delivery().table().snapshot()) {
      if (message_id == id) return message;
    }
    return std::nullopt;
  }

  bool timed_out(const std::string& id) const {
    std::lock_guard guard(events->lock);
    return std::find(events->deliveries.begin(), events->deliveries.end(),
                     std::pair(id, events::DeliveryState::TimedOut)) != events->deliveries.end();
  }

  // Waits on virtual time, 1 ms at a time, until `condition` holds; whether it did
  // within `limit`.
  template <class Condition>
  rt::Task<bool> until(Condition condition, platform::Duration limit) const {
    const platform::Instant end = rt::now() + limit;
    for (;;) {
      if (condition()) co_return true;
      if (rt::now() >= end) co_return false;
      co_await rt::sleep(1ms);
    }
  }
};

TEST(PendingRetryTest, FullRunsRetryWithBackoffUntilTheMessageIsGivenUp) {
  auto runtime = rt::Runtime::current_thread({.virtual_time = true});
  runtime.block_on([]() -> rt::Task<void> {
    RetryFixture fixture;
    const platform::Instant queued = rt::now();
    fixture.queue("message-1", queued);
    NetworkEngine::start_maintenance(fixture.engine);

    // The first run tries it at once: no relay, so it waits 1 s, then 2 s, 4 s...
    const bool tried = co_await fixture.until([&] {
      auto message = fixture.pending("message-1");
      return message && message->attempts >= 1 && !message->in_flight;
    }, 1s);
    CO_ASSERT_TRUE(tried);
    const bool tried_again = co_await fixture.until([&] {
      auto message = fixture.pending("message-1");
      return message && message->attempts >= 4;
    }, 60s);
    CO_ASSERT_TRUE(tried_again);
    EXPECT_FALSE(fixture.timed_out("message-1"));

    // 120 s after it was queued it is given up, and its sender hears so.
    const bool gone = co_await fixture.until([&] { return fixture.timed_out("message-1"); }, 200s);
    CO_ASSERT_TRUE(gone);
    EXPECT_GE(rt::now() - queued, 120s);
    EXPECT_FALSE(fixture.pending("message-1").has_value());
    co_await fixture.engine->shutdown();
  }());
}

TEST(PendingRetryTest, AnAppliedRerouteRunsARetryPassAtOnce) {
  auto runtime = rt::Runtime::current_thread({.virtual_time = true});
  runtime.block_on([]() -> rt::Task<void> {
    RetryFixture fixture;
    NetworkEngine::start_maintenance(fixture.engine);
    co_await rt::sleep(10ms);  // past the first full run

    // A message already too old, which any pass gives up; the loop does not know of it.
    fixture.queue("message-1", rt::now() - 121s);
    // A circuit of the identity (with its health record); moving a target off it applies a
    // reroute.
    using relay_lib::dht::routing::Node;
    relay_lib::circuit::NodePath path{
        Node::create(fixture.identity, "0.0.0.0", 0, relay_lib::dht::routing::CLIENT_NODE),
        Node::create(fixture.peer, "192.0.2.1", 443, relay_lib::dht::routing::RELAY_NODE)};
    auto& circuits = *fixture.engine->circuit_manager();
    auto circuit = circuits.add_circuit_inner(std::move(path), relay_lib::circuit::InsertionKind::planned(false));
    CO_ASSERT_TRUE(circuit);
    const platform::Instant rerouted = rt::now();
    CO_ASSERT_TRUE(circuits.quarantine_circuit(*circuit, rerouted, std::nullopt));
    CO_ASSERT_TRUE(circuits.exclude_target(*circuit, "some-target", rerouted));

    // Given up by the pass the reroute ran, well before the loop's next full run (at least
    // 1 s after the last one).
    const bool gone = co_await fixture.until([&] { return fixture.timed_out("message-1"); }, 60s);
    CO_ASSERT_TRUE(gone);
    EXPECT_LT(rt::now() - rerouted, 500ms);
    co_await fixture.engine->shutdown();
  }());
}

}  // namespace
}  // namespace korvane_client_lib::network
