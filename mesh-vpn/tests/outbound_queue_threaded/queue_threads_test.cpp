// The outbound queue shared as the service shares it: a producer thread offers packets of
// eight targets in both classes while one sender per class waits for batches on a
// four-worker runtime and hands each batch to a task of its own that retires it (sent or
// not) on whichever worker runs it. Every packet is accounted for once, and the state's
// invariants hold at the end. Runs under ThreadSanitizer too.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "../outbound_queue/queue_fixtures.hpp"
#include "platform/runtime/join_set.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"

namespace mesh_vpn::service::sender {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;

constexpr std::uint64_t OFFERED = 20'000;

struct SenderCounts {
  std::atomic<std::uint64_t> delivered{0};
  std::atomic<std::uint64_t> unsent{0};
};

rt::Task<void> retire_later(SelectedBatch batch, SenderCounts& counts) {
  co_await rt::sleep(std::chrono::microseconds(batch.packet_count() * 7));
  if (batch.packet_count() % 5 == 0) {
    counts.unsent += batch.packet_count();
  } else {
    batch.mark_sent();
    counts.delivered += batch.packet_count();
  }
}

rt::Task<void> sender(std::shared_ptr<OutboundQueue> queue, unsigned cls,
                      std::shared_ptr<telemetry::Telemetry> telemetry, rt::CancellationToken cancellation,
                      SenderCounts& counts) {
  rt::JoinSet<void> sends;
  for (;;) {
    auto next = queue->next_batch(cls, telemetry, cancellation);
    std::optional<SelectedBatch> batch = co_await next;
    if (!batch) break;
    EXPECT_EQ(batch->traffic_class(), cls);
    sends.spawn(retire_later(std::move(*batch), counts));
    while (sends.try_join_next()) {
    }
  }
  auto all = sends.join_all();
  co_await all;
}

TEST(OutboundQueueThreads, AProducerThreadAndTwoSendersAccountForEveryPacket) {
  auto runtime = rt::Runtime::multi_thread({.worker_threads = 4});
  runtime.block_on([]() -> rt::Task<void> {
    const platform::Clock& clock = platform::system_clock();
    relay_lib::metrics::RelayMetrics metrics{clock};
    auto telemetry = telemetry::Telemetry::create(clock);
    auto queue = OutboundQueue::create(testing::TEST_MTU, clock, metrics).value();
    rt::CancellationToken cancellation;
    SenderCounts counts;
    auto general = rt::spawn(sender(queue, 0, telemetry, cancellation, counts));
    auto dns = rt::spawn(sender(queue, 1, telemetry, cancellation, counts));

    std::atomic<std::uint64_t> refused{0};
    std::thread producer([&] {
      std::vector<Target> targets;
      for (int t = 0; t < 8; ++t) targets.push_back(testing::target("device-" + std::to_string(t)));
      for (std::uint64_t i = 0; i < OFFERED; ++i) {
        const bool is_dns = i % 7 == 0;
        OutboundPacket packet{.data = testing::ipv4_bytes(60 + (i % 13) * 100, i + 1),
                              .enqueued_at = clock.now(),
                              .target = targets[i % 8],
                              .authorization = std::nullopt,
                              .flow = testing::flow(static_cast<std::uint16_t>(i % 24)),
                              .dns = is_dns};
        refused += queue->enqueue(std::move(packet));
        if (i % 64 == 0) std::this_thread::yield();
      }
    });
    auto joined = rt::spawn_blocking([&producer] { producer.join(); });
    co_await joined;

    // Wait (generously) until everything queued has left and every batch is retired.
    const auto deadline = clock.now() + 30s;
    for (;;) {
      const auto snapshot = queue->snapshot();
      if ((snapshot.queued_packets == 0 && snapshot.selected_packets == 0) || clock.now() > deadline) break;
      co_await rt::sleep(1ms);
    }
    cancellation.cancel();
    co_await general;
    co_await dns;

    const auto snapshot = queue->snapshot();
    EXPECT_EQ(snapshot.selected_packets, 0u);
    EXPECT_EQ(OFFERED, counts.delivered.load() + counts.unsent.load() + snapshot.codel_drops + refused.load() +
                           snapshot.cancelled_packets);
    EXPECT_EQ(snapshot.selected_drops, counts.unsent.load());
    EXPECT_EQ(refused.load(), snapshot.overlimit_drops);
    EXPECT_TRUE(queue->is_closed());
    queue->inspect([](const QueueState& state) { EXPECT_EQ(state.invariant_violation(), ""); });
  }());
}

}  // namespace
}  // namespace mesh_vpn::service::sender
