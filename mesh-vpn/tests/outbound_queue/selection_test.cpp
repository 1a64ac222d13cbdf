// Batch selection: what ends a batch (another target, another authorization, the byte
// bound), the in-flight admission rule, the classes' independence, retirement (sent or not,
// slots back in batch order) and the senders' wait for a batch on the virtual clock.

#include <gtest/gtest.h>

#include <vector>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "queue_fixtures.hpp"
#include "test_support/runtime.hpp"

namespace mesh_vpn::service::sender {
namespace {

using namespace std::chrono_literals;
using testing::OutboundQueueFixture;
using testing::target;

std::vector<std::uint64_t> ids_of(const SelectedBatch& batch) {
  std::vector<std::uint64_t> ids;
  for (const auto& packet : batch.packets()) ids.push_back(testing::packet_id(packet));
  return ids;
}

TEST_F(OutboundQueueFixture, APassOverAnEmptyClassGivesNothingAndCountsNothing) {
  offer(target("a"), 1, 100, true);
  const auto before = queue->snapshot().to_string();
  EXPECT_FALSE(take(0));
  EXPECT_EQ(queue->snapshot().to_string(), before);
}

TEST_F(OutboundQueueFixture, ABatchEndsAtThePacketOfAnotherTarget) {
  for (int round = 0; round < 3; ++round) {
    offer(target("a"), 1, 100);  // ids 1, 3, 5
    offer(target("b"), 2, 100);  // ids 2, 4, 6
  }
  auto first = take();
  auto second = take();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first->target(), "a");
  EXPECT_EQ(ids_of(*first), (std::vector<std::uint64_t>{1, 3, 5}));
  EXPECT_EQ(*second->target(), "b");
  EXPECT_EQ(ids_of(*second), (std::vector<std::uint64_t>{2, 4, 6}));
  EXPECT_EQ(queue->snapshot().batches, 2u);
}

// Packets of one target share a batch only under the same authorization object (or none).
TEST_F(OutboundQueueFixture, ABatchHoldsOneAuthorizationObject) {
  const auto home = testing::authorization(clock, 0x11);
  const auto other_handle_same_session = testing::authorization(clock, 0x11);
  struct Row {
    const char* name;
    std::optional<HomeAuthorizationHandle> first;
    std::optional<HomeAuthorizationHandle> second;
    std::size_t first_batch;
  };
  const Row rows[] = {
      {"both without", std::nullopt, std::nullopt, 2},
      {"copies of one handle", home, home, 2},
      {"without, then Home", std::nullopt, home, 1},
      {"two authorizations of one session", home, other_handle_same_session, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    queue = OutboundQueue::create(testing::TEST_MTU, clock, metrics).value();
    offer(target("a"), 1, 100, false, row.first);
    offer(target("a"), 1, 100, false, row.second);
    auto batch = take();
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->packet_count(), row.first_batch);
    EXPECT_EQ(batch->authorization().has_value(), row.first.has_value());
  }
}

// A packet that would pass 49,152 bytes ends the batch and stays; its target's buckets are
// set aside until the batch retires.
TEST_F(OutboundQueueFixture, ThePacketBeyondTheByteBoundWaitsForTheNextBatch) {
  queue = OutboundQueue::create(9000, clock, metrics).value();
  for (int i = 0; i < 6; ++i) offer(target("a"), 1, 9000);
  auto first = take();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->packet_count(), 5u);
  EXPECT_EQ(first->bytes(), 45'000u);
  EXPECT_FALSE(take());
  EXPECT_TRUE(read([](const QueueState& state) { return state.is_set_aside(0); }));
  first->mark_sent();
  first.reset();
  auto second = take();
  ASSERT_TRUE(second);
  EXPECT_EQ(ids_of(*second), (std::vector<std::uint64_t>{6}));
}

// T batches in flight with P packets: a new batch may take min(32, 33 - (P - T)) packets,
// none once 16 are in flight or P - T passes 32.
TEST_F(OutboundQueueFixture, PacketsInFlightBoundTheNextBatch) {
  for (int t = 0; t < 17; ++t) {
    const int packets = t == 0 ? 32 : 20;
    for (int i = 0; i < packets; ++i) offer(target("t" + std::to_string(t)), static_cast<std::uint16_t>(t), 40);
  }
  std::vector<SelectedBatch> in_flight;
  std::vector<std::size_t> sizes;
  while (auto batch = take()) {
    sizes.push_back(batch->packet_count());
    in_flight.push_back(std::move(*batch));
  }
  std::vector<std::size_t> expected{32, 2};
  expected.resize(16, 1);
  EXPECT_EQ(sizes, expected);
  const auto notifications = queue->snapshot().notifications;
  in_flight[5].mark_sent();
  in_flight.erase(in_flight.begin() + 5);
  expect_invariants();
  EXPECT_EQ(queue->snapshot().notifications, notifications + 1);
  auto next = take();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->packet_count(), 1u);
}

// A target busy in class 0 still has its DNS packets selected in class 1.
TEST_F(OutboundQueueFixture, TheClassesSelectIndependently) {
  offer(target("a"), 1, 100);
  offer(target("a"), 53, 80, true);
  auto general = take(0);
  ASSERT_TRUE(general);
  auto dns = take(1);
  ASSERT_TRUE(dns);
  EXPECT_EQ(dns->traffic_class(), 1u);
  EXPECT_EQ(dns->bytes(), 80u);
}

TEST_F(OutboundQueueFixture, RetirementCountsUnsentBatchesAndFreesSlotsInBatchOrder) {
  for (const bool sent : {false, true}) {
    SCOPED_TRACE(sent);
    queue = OutboundQueue::create(testing::TEST_MTU, clock, metrics).value();
    const auto dropped_before = telemetry->dropped.load();
    for (int i = 0; i < 3; ++i) offer(target("a"), 1, 100);
    auto batch = take();
    ASSERT_TRUE(batch);
    ASSERT_EQ(batch->packet_count(), 3u);
    const Index last_slot = batch->slots().back();
    if (sent) batch->mark_sent();
    clock.advance(3ms);
    batch.reset();
    expect_invariants();
    const auto snapshot = queue->snapshot();
    EXPECT_EQ(snapshot.selected_drops, sent ? 0u : 3u);
    EXPECT_EQ(telemetry->dropped.load() - dropped_before, sent ? 0u : 3u);
    EXPECT_EQ(snapshot.selected_packets, 0u);
    EXPECT_EQ(snapshot.selected_residence.count, 1u);
    EXPECT_EQ(snapshot.selected_residence.max_nanoseconds, 3'000'000u);
    EXPECT_EQ(read([](const QueueState& state) { return state.next_free_slot(); }), last_slot);
  }
}

// The senders' wait: woken by a packet of its class, ended (closing the queue) by the
// service's cancellation, and ended when the queue is closed.
TEST(OutboundQueueWait, NextBatchWakesOnPacketsAndEndsOnCancellationOrClose) {
  test_support::run_on_virtual_clock([]() -> platform::runtime::Task<void> {
    namespace rt = platform::runtime;
    const auto& clock = rt::clock();
    relay_lib::metrics::RelayMetrics metrics{clock};
    auto telemetry = telemetry::Telemetry::create(clock);
    auto queue = OutboundQueue::create(testing::TEST_MTU, clock, metrics).value();
    rt::CancellationToken cancellation;

    auto waiting = rt::spawn(queue->next_batch(1, telemetry, cancellation));
    co_await rt::sleep(10ms);
    EXPECT_FALSE(waiting.is_finished());
    OutboundPacket dns{.data = testing::ipv4_bytes(60, 7),
                       .enqueued_at = clock.now(),
                       .target = target("a"),
                       .flow = testing::flow(53),
                       .dns = true};
    queue->enqueue(std::move(dns));
    auto woken = co_await waiting;
    EXPECT_TRUE(woken && woken->has_value() && (*woken)->packet_count() == 1);

    auto cancelled = rt::spawn(queue->next_batch(0, telemetry, cancellation));
    co_await rt::sleep(10ms);
    cancellation.cancel();
    auto ended = co_await cancelled;
    EXPECT_TRUE(ended && !ended->has_value());
    EXPECT_TRUE(queue->is_closed());

    auto after_close = co_await queue->next_batch(0, telemetry, rt::CancellationToken());
    EXPECT_FALSE(after_close.has_value());
  });
}

}  // namespace
}  // namespace mesh_vpn::service::sender
