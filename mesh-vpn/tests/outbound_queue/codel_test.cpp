// CoDel at dequeue: the control law, ECN capability and marking, the head-packet decision on
// a hand-moved clock (arming, the first drop and the packet delivered after it, resuming the
// drop rate of a recent dropping period), and a flow at twice the drain rate on the virtual
// clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "queue_fixtures.hpp"
#include "service/sender/codel.hpp"

namespace mesh_vpn::service::sender {
namespace {

using namespace std::chrono_literals;
using testing::OutboundQueueFixture;
using testing::target;

TEST(CoDelControlLaw, DividesTheIntervalByTheRootOfTheCount) {
  const platform::Instant base{};
  const std::pair<std::uint32_t, std::int64_t> rows[] = {
      {0, 100'000'000}, {1, 100'000'000}, {2, 70'710'678}, {3, 57'735'027}, {4, 50'000'000}, {100, 10'000'000}};
  for (const auto& [count, nanoseconds] : rows) {
    EXPECT_EQ((codel::control_law(base, count, codel::CODEL_INTERVAL) - base).count(), nanoseconds) << count;
  }
}

std::uint32_t header_sum(const std::vector<std::uint8_t>& packet) {
  std::uint32_t sum = 0;
  for (std::size_t at = 0; at < 20; at += 2) sum += (std::uint32_t{packet[at]} << 8) | packet[at + 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum;
}

TEST(CoDelMarking, OnlyEcnCapableHeadersAreMarked) {
  std::vector<std::uint8_t> v6(40, 0);
  v6[0] = 0x60;
  v6[1] = 0x10;  // ECN 01 in bits 4 and 5
  std::vector<std::uint8_t> v6_plain = v6;
  v6_plain[1] = 0x0F;
  std::vector<std::uint8_t> v4_long_header = testing::ipv4_bytes(20, 0, 1);
  v4_long_header[0] = 0x46;  // 24-byte header in 20 bytes
  struct Row {
    const char* name;
    std::vector<std::uint8_t> packet;
    bool capable;
  };
  const Row rows[] = {
      {"IPv4 ECT(1)", testing::ipv4_bytes(60, 9, 1), true},
      {"IPv4 ECT(0)", testing::ipv4_bytes(60, 9, 2), true},
      {"IPv4 CE", testing::ipv4_bytes(60, 9, 3), true},
      {"IPv4 not ECT", testing::ipv4_bytes(60, 9, 0), false},
      {"IPv4 header beyond the packet", v4_long_header, false},
      {"IPv4 too short", std::vector<std::uint8_t>(19, 0x45), false},
      {"IPv6 ECT", v6, true},
      {"IPv6 not ECT", v6_plain, false},
      {"IPv6 too short", std::vector<std::uint8_t>(39, 0x60), false},
      {"other version", std::vector<std::uint8_t>(60, 0x55), false},
      {"empty", {}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(codel::ecn_capable(row.packet), row.capable);
    if (!row.capable) continue;
    auto marked = row.packet;
    codel::mark_congestion_experienced(marked);
    if (row.packet[0] >> 4 == 4) {
      EXPECT_EQ(marked[1] & 0x03, 0x03);
      EXPECT_EQ(header_sum(marked), 0xFFFFu);  // the checksum is right again
    } else {
      EXPECT_EQ(marked[1], row.packet[1] | 0x30);
    }
  }
}

// Entering the dropping state resumes the count of a period that ended recently.
TEST(CoDelDecision, ARecentDroppingPeriodResumesItsRate) {
  const platform::Instant now = platform::Instant{} + 10s;
  struct Row {
    platform::Duration since_drop_next;
    std::uint32_t count;
    platform::Duration next_drop;
  };
  const Row rows[] = {{1s, 6, 40'824'829ns}, {1599ms, 6, 40'824'829ns}, {1600ms, 1, 100ms}, {-1s, 6, 40'824'829ns}};
  for (const Row& row : rows) {
    codel::CoDel state{.first_above_time = now - 1ms,
                       .drop_next = now - row.since_drop_next,
                       .count = 10,
                       .lastcount = 4,
                       .dropping = false};
    codel::TurnMarkers markers;
    const codel::HeadPacket head{.enqueued_at = now - 50ms, .length = 100, .ecn_capable = false};
    EXPECT_EQ(codel::decide(state, markers, head, true, now, 10'000, 1500), codel::Verdict::Drop);
    EXPECT_EQ(state.count, row.count) << row.since_drop_next.count();
    EXPECT_EQ(state.lastcount, row.count);
    EXPECT_EQ(*state.drop_next - now, row.next_drop);
    EXPECT_TRUE(state.dropping && markers.deliver_next && !markers.drop_run);
  }
}

struct CoDelQueue : OutboundQueueFixture {
  // A backlog of `count` packets of flow 1 to one target.
  void backlog(int count, std::uint8_t ecn = 0, std::size_t size = 1000) {
    for (int i = 0; i < count; ++i) {
      ASSERT_EQ(queue->enqueue(make(target("a"), 1, size, false, std::nullopt, ecn)), 0u);
    }
  }
  codel::CoDel codel_state() {
    return read([](const QueueState& state) { return state.bucket(0).codel; });
  }
  // One batch, retired as sent; its packet ids.
  std::vector<std::uint64_t> send_one() {
    auto batch = take();
    std::vector<std::uint64_t> ids;
    if (!batch) return ids;
    for (const auto& packet : batch->packets()) ids.push_back(testing::packet_id(packet));
    batch->mark_sent();
    return ids;
  }
};

TEST_F(CoDelQueue, AShortWaitIsAlwaysTakenAndClearsTheArming) {
  backlog(40);
  clock.advance(4ms);
  EXPECT_EQ(send_one().size(), 32u);
  EXPECT_FALSE(codel_state().first_above_time);
  EXPECT_EQ(queue->snapshot().codel_drops, 0u);
}

// With at most one MTU queued besides the head, nothing is dropped however long it waited.
TEST_F(CoDelQueue, ASmallBacklogIsNeverDropped) {
  backlog(2, 0, 1400);
  for (int round = 0; round < 3; ++round) {
    clock.advance(1s);
    auto batch = take();
    ASSERT_TRUE(batch);
    batch->mark_sent();
    batch.reset();
    backlog(1, 0, 1400);
  }
  EXPECT_EQ(queue->snapshot().codel_drops, 0u);
}

// The first packet above target arms first_above_time; a packet found above target after it
// starts the dropping state and is dropped (or marked, when ECN-capable), and the next one is
// delivered without a decision.
TEST_F(CoDelQueue, TheFirstDropComesOneIntervalAfterTheSojournRoseAboveTarget) {
  for (const std::uint8_t ecn : {0, 2}) {
    SCOPED_TRACE(ecn);
    queue = OutboundQueue::create(testing::TEST_MTU, clock, metrics).value();
    next_id = 1;
    backlog(200, ecn);
    clock.advance(10ms);
    EXPECT_EQ(send_one().size(), 32u);  // armed by the first packet, the rest taken
    EXPECT_EQ(codel_state().first_above_time, clock.now() + 100ms);
    clock.advance(100ms);
    const auto dropped_before = telemetry->dropped.load();
    auto batch = take();
    ASSERT_TRUE(batch);
    expect_invariants();
    const auto snapshot = queue->snapshot();
    const auto state = codel_state();
    EXPECT_TRUE(state.dropping);
    EXPECT_EQ(state.count, 1u);
    EXPECT_EQ(state.drop_next, clock.now() + 100ms);
    if (ecn == 0) {
      EXPECT_EQ(snapshot.codel_drops, 1u);
      EXPECT_EQ(snapshot.ecn_marks, 0u);
      EXPECT_EQ(testing::packet_id(batch->packets()[0]), 34u);  // 33 dropped, 34 delivered
      EXPECT_EQ(telemetry->dropped.load() - dropped_before, 1u);
      EXPECT_EQ(batch->packet_count(), 32u);
      // The drop cost no deficit: 32 packets of 1,000 bytes are charged, no more.
      EXPECT_EQ(snapshot.queued_packets, 200u - 64u - 1u);
    } else {
      EXPECT_EQ(snapshot.codel_drops, 0u);
      EXPECT_EQ(snapshot.ecn_marks, 1u);
      EXPECT_EQ(testing::packet_id(batch->packets()[0]), 33u);
      EXPECT_EQ(batch->packets()[0][1] & 0x03, 0x03);
      EXPECT_EQ(batch->packets()[1][1] & 0x03, 0x02);  // only one mark while drop_next is ahead
    }
    batch->mark_sent();
  }
}

// A bucket that runs empty while dropping leaves the dropping state and keeps its counts.
TEST_F(CoDelQueue, RunningEmptyEndsTheDroppingPeriodButKeepsTheCount) {
  backlog(100);
  clock.advance(10ms);
  send_one();
  clock.advance(100ms);
  send_one();  // the first drop: dropping with count 1
  ASSERT_TRUE(codel_state().dropping);
  for (int i = 0; i < 3; ++i) send_one();
  EXPECT_EQ(read([](const QueueState& state) { return state.bucket(0).packets; }), 0u);
  const auto state = codel_state();
  EXPECT_FALSE(state.dropping);
  EXPECT_FALSE(state.first_above_time);
  EXPECT_EQ(state.count, 1u);
  EXPECT_EQ(state.lastcount, 1u);
}

// One flow offered at twice what the link drains: CoDel starts dropping one interval after
// the sojourn passed the target, drops ever faster, and every packet is accounted for.
TEST_F(CoDelQueue, AFlowAtTwiceTheDrainRateIsDroppedEverFaster) {
  constexpr auto TICK = 1ms;
  constexpr int RUN_TICKS = 4000;
  std::uint64_t offered = 0;
  std::uint64_t delivered = 0;
  std::optional<SelectedBatch> on_link;
  platform::Instant link_free{};
  std::vector<platform::Instant> drop_times;
  std::uint64_t drops_seen = 0;
  for (int tick = 0; tick < RUN_TICKS; ++tick) {
    clock.advance(TICK);
    // 2 packets of 500 bytes per ms offered; the link drains 500 bytes per ms.
    for (int i = 0; i < 2; ++i) {
      queue->enqueue(make(target("a"), 1, 500));
      ++offered;
    }
    if (on_link && clock.now() >= link_free) {
      on_link->mark_sent();
      delivered += on_link->packet_count();
      on_link.reset();
    }
    if (!on_link) {
      on_link = take();
      if (on_link) link_free = clock.now() + on_link->packet_count() * TICK;
    }
    const auto drops = queue->snapshot().codel_drops;
    for (; drops_seen < drops; ++drops_seen) drop_times.push_back(clock.now());
    if (tick % 500 == 0) expect_invariants();
  }
  const auto snapshot = queue->snapshot();
  ASSERT_GT(drop_times.size(), 10u);
  // Nothing was dropped before the sojourn had been above 5 ms for 100 ms.
  EXPECT_GE(drop_times.front() - platform::Instant{}, 105ms);
  // The gaps between drops shrink: the last ten span less time than the first ten.
  const auto first_span = drop_times[9] - drop_times[0];
  const auto last_span = drop_times.back() - drop_times[drop_times.size() - 10];
  EXPECT_LT(last_span, first_span);
  const std::uint64_t in_queue = snapshot.queued_packets + (on_link ? on_link->packet_count() : 0);
  EXPECT_EQ(offered, delivered + in_queue + snapshot.codel_drops + snapshot.overlimit_drops);
}

}  // namespace
}  // namespace mesh_vpn::service::sender
