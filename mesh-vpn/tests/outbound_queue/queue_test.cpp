// The outbound queue's admission: slots and buckets taken in order, the MTU bound, eviction
// from the heaviest bucket, flow keys with their Home session, buckets set aside while their
// target has a batch in flight, close, residence samples and the snapshot logged at the end.
// Every operation is followed by the walk of the state's invariants.

#include <gtest/gtest.h>

#include "queue_fixtures.hpp"
#include "test_support/captured_log.hpp"

namespace mesh_vpn::service::sender {
namespace {

using namespace std::chrono_literals;
using testing::OutboundQueueFixture;
using testing::target;

TEST(OutboundQueueCreate, RefusesMtuZero) {
  platform::ManualClock clock;
  relay_lib::metrics::RelayMetrics metrics{clock};
  auto queue = OutboundQueue::create(0, clock, metrics);
  ASSERT_FALSE(queue);
  EXPECT_EQ(queue.error().kind(), VpnError::Kind::Config);
  EXPECT_EQ(queue.error().text(), "VPN queue MTU byte bound is invalid");
}

TEST_F(OutboundQueueFixture, FirstPacketTakesSlotZeroAndTheFirstBucketOfItsClass) {
  for (const bool dns : {false, true}) {
    auto fresh = OutboundQueue::create(testing::TEST_MTU, clock, metrics).value();
    EXPECT_EQ(fresh->enqueue(make(target("a"), 1, 100, dns)), 0u);
    const Index bucket = dns ? 1 : 0;
    fresh->inspect([&](const QueueState& state) {
      EXPECT_EQ(state.bucket(bucket).head, 0) << dns;
      EXPECT_EQ(state.bucket(bucket).packets, 1u) << dns;
      EXPECT_EQ(state.ready(bucket), 1u) << dns;
      EXPECT_EQ(state.invariant_violation(), "");
    });
  }
}

TEST_F(OutboundQueueFixture, PacketsLongerThanTheMtuAreDroppedAsOverlimit) {
  EXPECT_EQ(offer(target("a"), 1, testing::TEST_MTU + 1), 1u);
  EXPECT_EQ(queue->snapshot().overlimit_drops, 1u);
  EXPECT_EQ(queue->snapshot().queued_packets, 0u);
  EXPECT_EQ(offer(target("a"), 1, testing::TEST_MTU), 0u);
  EXPECT_EQ(queue->snapshot().queued_packets, 1u);
}

// With every slot taken, the offered packet's own bucket (when heaviest) or the heaviest
// bucket loses (packets + own) / 2 of its oldest packets, at most 64; a new flow is refused
// when the heaviest bucket holds fewer bytes than its packet.
TEST_F(OutboundQueueFixture, EvictionTakesTheOldestPacketsOfTheHeaviestBucket) {
  struct Row {
    const char* name;
    std::uint16_t filler_flows;  // the 512 slots spread over this many flows
    std::size_t filler_size;
    std::uint16_t offered_port;  // a port below filler_flows is an existing flow
    std::size_t offered_size;
    std::uint64_t dropped;
    std::uint64_t queued_after;
    std::uint64_t first_surviving_id;  // of flow 0, after the eviction
  };
  const Row rows[] = {
      {"own bucket is the heaviest", 1, 100, 0, 100, 64, 449, 65},
      {"new flow, heavy neighbour", 1, 100, 7, 100, 64, 449, 65},
      {"own bucket lighter: the heaviest loses", 2, 100, 1, 100, 64, 449, 65},
      {"new flow refused: heaviest lighter than the packet", 512, 20, 600, 100, 1, 512, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    queue = OutboundQueue::create(testing::TEST_MTU, clock, metrics).value();
    next_id = 1;
    // Flow 0 first, so its packets carry ids 1.., then the other flows round robin.
    const std::size_t per_flow = SLOT_COUNT / row.filler_flows;
    for (std::uint16_t f = 0; f < row.filler_flows; ++f) {
      for (std::size_t i = 0; i < per_flow; ++i) ASSERT_EQ(queue->enqueue(make(target("a"), f, row.filler_size)), 0u);
    }
    if (row.filler_flows == 2) {
      // Make flow 0 the heavier so that flow 1's own bucket is not the victim.
      queue = OutboundQueue::create(testing::TEST_MTU, clock, metrics).value();
      next_id = 1;
      for (std::size_t i = 0; i < 384; ++i) ASSERT_EQ(queue->enqueue(make(target("a"), 0, row.filler_size)), 0u);
      for (std::size_t i = 0; i < 128; ++i) ASSERT_EQ(queue->enqueue(make(target("a"), 1, row.filler_size)), 0u);
    }
    expect_invariants();
    EXPECT_EQ(offer(target("a"), row.offered_port, row.offered_size), row.dropped);
    const auto snapshot = queue->snapshot();
    EXPECT_EQ(snapshot.overlimit_drops, row.dropped);
    EXPECT_EQ(snapshot.queued_packets, row.queued_after);
    const Index head = read([](const QueueState& state) { return state.bucket(0).head; });
    EXPECT_EQ(testing::packet_id(read([&](const QueueState& state) { return state.slot(head).packet->data; })),
              row.first_surviving_id);
  }
}

// The flow key holds the Home session: one bucket per session, the same bucket for every
// handle of one session.
TEST_F(OutboundQueueFixture, HomeSessionsOfOneFlowTakeBucketsOfTheirOwn) {
  const auto first = testing::authorization(clock, 0x11);
  const auto second = testing::authorization(clock, 0x22);
  const auto first_again = testing::authorization(clock, 0x11);
  offer(target("a"), 1, 100, false, std::nullopt);
  offer(target("a"), 1, 100, false, first);
  offer(target("a"), 1, 100, false, second);
  offer(target("a"), 1, 100, false, first_again);
  read([](const QueueState& state) {
    EXPECT_EQ(state.bucket(0).packets, 1u);  // no authorization
    EXPECT_EQ(state.bucket(2).packets, 2u);  // session 0x11, both handles
    EXPECT_EQ(state.bucket(4).packets, 1u);  // session 0x22
    return 0;
  });
  EXPECT_EQ(queue->snapshot().active_buckets, 3u);
}

// A flow whose bucket emptied and was deactivated gets it back unless another flow took it.
TEST_F(OutboundQueueFixture, AnEmptiedFlowGetsItsBucketBackUnlessAnotherFlowTookIt) {
  for (const bool other_flow_first : {false, true}) {
    SCOPED_TRACE(other_flow_first);
    queue = OutboundQueue::create(testing::TEST_MTU, clock, metrics).value();
    offer(target("a"), 1, 100);
    auto batch = take();
    ASSERT_TRUE(batch);
    batch.reset();
    EXPECT_FALSE(take());  // the empty bucket moves to the old list, then is deactivated
    EXPECT_FALSE(take());
    EXPECT_EQ(queue->snapshot().active_buckets, 0u);
    if (other_flow_first) offer(target("a"), 2, 100);
    offer(target("a"), 1, 100);
    read([&](const QueueState& state) {
      EXPECT_EQ(state.flow_bucket(FlowKey{.target = target("a"), .flow = testing::flow(1)}),
                other_flow_first ? 2 : 0);
      return 0;
    });
  }
}

// While its target has a batch of the class in flight, a bucket takes packets but is not
// served and wakes nobody; retiring the batch restores it and wakes the class's sender.
TEST_F(OutboundQueueFixture, BucketsOfABusyTargetWaitForItsBatchToRetire) {
  offer(target("a"), 1, 100);
  auto batch = take();
  ASSERT_TRUE(batch);
  const auto notifications = queue->snapshot().notifications;
  offer(target("a"), 2, 100);
  EXPECT_EQ(queue->snapshot().notifications, notifications);
  EXPECT_FALSE(take());
  // The new flow took the vacant bucket 0.
  EXPECT_TRUE(read([](const QueueState& state) { return state.is_set_aside(0); }));
  batch->mark_sent();
  batch.reset();
  expect_invariants();
  EXPECT_EQ(queue->snapshot().notifications, notifications + 1);
  EXPECT_FALSE(read([](const QueueState& state) { return state.is_set_aside(0); }));
  auto next = take();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->packet_count(), 1u);
}

TEST_F(OutboundQueueFixture, CloseDropsWhatIsQueuedAndRefusesLaterPackets) {
  for (std::uint16_t port = 0; port < 5; ++port) offer(target(port % 2 ? "a" : "b"), port, 100);
  auto in_flight = take();
  ASSERT_TRUE(in_flight);
  const std::uint64_t queued = queue->snapshot().queued_packets;
  queue->close(telemetry);
  expect_invariants();
  auto snapshot = queue->snapshot();
  EXPECT_EQ(snapshot.queued_packets, 0u);
  EXPECT_EQ(snapshot.cancelled_packets, queued);
  EXPECT_EQ(telemetry->dropped.load(), queued);
  EXPECT_EQ(offer(target("a"), 9, 100), 1u);
  EXPECT_EQ(queue->snapshot().cancelled_packets, queued + 1);
  EXPECT_FALSE(take());
  // A batch selected before the close retires normally.
  in_flight->mark_sent();
  in_flight.reset();
  expect_invariants();
  EXPECT_EQ(queue->snapshot().selected_packets, 0u);
  queue->close(telemetry);  // twice is harmless
  EXPECT_EQ(queue->snapshot().cancelled_packets, queued + 1);
}

TEST(ResidenceSnapshotTest, SamplesLandInTheirPowerOfTwoCounter) {
  struct Row {
    platform::Duration sample;
    std::size_t counter;
  };
  const Row rows[] = {{0ns, 0}, {1ns, 1}, {2ns, 2}, {3ns, 2}, {1000ns, 10}, {-5ns, 0},
                      {platform::Duration::max(), 63}};
  ResidenceSnapshot residence;
  for (const Row& row : rows) {
    const auto before = residence.logarithmic_nanoseconds[row.counter];
    residence.record(row.sample);
    EXPECT_EQ(residence.logarithmic_nanoseconds[row.counter], before + 1) << row.sample.count();
  }
  EXPECT_EQ(residence.count, std::size(rows));
  EXPECT_EQ(residence.max_nanoseconds, static_cast<std::uint64_t>(platform::Duration::max().count()));
  residence.record(platform::Duration::max());
  EXPECT_EQ(residence.nanoseconds, std::numeric_limits<std::uint64_t>::max());  // saturates
}

TEST_F(OutboundQueueFixture, DroppingTheQueueLogsItsSnapshot) {
  test_support::CapturedLog log("warn,mesh_vpn::service::sender=info");
  offer(target("a"), 1, 100);
  queue.reset();
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("INFO mesh_vpn::service::sender::queue VPN outbound queue stopped queue=QueueSnapshot { "
                           "queued_packets: 0, queued_bytes: 0, selected_packets: 0, selected_bytes: 0, "
                           "active_buckets: 0, peak_packets: 1, peak_bytes: 100, peak_active_buckets: 1, ",
                           0),
            0u)
      << lines[0];
  EXPECT_NE(lines[0].find("cancelled_packets: 1, "), std::string::npos);
  EXPECT_NE(lines[0].find("queue_residence: ResidenceSnapshot { count: 0, nanoseconds: 0, max_nanoseconds: 0, "
                          "logarithmic_nanoseconds: [0, 0"),
            std::string::npos);
}

}  // namespace
}  // namespace mesh_vpn::service::sender
