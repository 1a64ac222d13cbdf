// The simulator's links and scheduling, checked with exact instants where the model is
// deterministic and with statistical bounds where it draws.

#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "test_nodes.hpp"

namespace quic_sim {
namespace {

using namespace std::chrono_literals;
using test_nodes::address_v4;
using test_nodes::Receiver;
using test_nodes::Sender;

const SocketAddress SENDER_ADDRESS = address_v4(1, 4433);
const SocketAddress RECEIVER_ADDRESS = address_v4(2, 443);

// A sender at SENDER_ADDRESS and a receiver at RECEIVER_ADDRESS joined by `config` both ways.
struct SimulatedPair {
  Simulator sim;
  Sender sender;
  Receiver receiver;
  NodeId a;
  NodeId b;

  SimulatedPair(std::uint64_t seed, Sender::Plan plan, LinkConfig config, bool echo = false)
      : sim(seed), sender(with_start(plan, sim.now())), receiver(echo) {
    a = sim.add_node(sender, SENDER_ADDRESS);
    b = sim.add_node(receiver, RECEIVER_ADDRESS);
    sim.connect(a, b, config);
  }
  static Sender::Plan with_start(Sender::Plan plan, Instant start) {
    plan.to = RECEIVER_ADDRESS;
    plan.start = start;
    return plan;
  }
  const LinkStats& forward() { return sim.link(a, b).stats(); }
};

TEST(SimulatorTest, DelayAndRateGiveExactArrivalInstants) {
  SimulatedPair pair(1, {.count = 5, .size = 1000}, {.delay = 10ms, .rate = 1'000'000}, /*echo=*/true);
  const Instant start = pair.sim.now();
  ASSERT_TRUE(pair.sim.run_for(1s));
  // A burst of five leaves the bottleneck one per millisecond, then travels 10 ms.
  ASSERT_EQ(pair.receiver.got().size(), 5u);
  for (std::uint64_t i = 0; i < 5; ++i) {
    EXPECT_EQ(pair.receiver.got()[i].seq, i);
    EXPECT_EQ(pair.receiver.got()[i].at, start + 10ms + (i + 1) * 1ms);
  }
  // Each 8-byte echo takes 8 us to serialise on the way back.
  ASSERT_EQ(pair.sender.echoes().size(), 5u);
  for (std::uint64_t i = 0; i < 5; ++i) {
    EXPECT_EQ(pair.sender.echoes()[i].at, start + 20ms + (i + 1) * 1ms + 8us);
  }
  EXPECT_EQ(pair.sim.now(), start + 1s);
}

TEST(SimulatorTest, PingPongRoundTripIsTwiceTheDelay) {
  SimulatedPair pair(1, {.count = 20, .size = 100, .interval = 100ms}, {.delay = 25ms}, /*echo=*/true);
  ASSERT_TRUE(pair.sim.run_for(5s));
  ASSERT_EQ(pair.sender.echoes().size(), 20u);
  for (std::size_t i = 0; i < 20; ++i) {
    EXPECT_EQ(pair.sender.echoes()[i].at - pair.sender.send_times()[i], 50ms);
  }
}

TEST(SimulatorTest, QueueDropsTheTailBeyondItsLimitAndDrains) {
  SimulatedPair pair(1, {.count = 100, .size = 1000}, {.delay = 5ms, .rate = 1'000'000, .queue_limit = 10'000});
  ASSERT_TRUE(pair.sim.run_for(1s));
  EXPECT_EQ(pair.receiver.got().size(), 10u);
  EXPECT_EQ(pair.forward().dropped_queue, 90u);
  EXPECT_EQ(pair.forward().max_queue_bytes, 10'000u);
  EXPECT_EQ(pair.sim.link(pair.a, pair.b).queued_bytes(pair.sim.now()), 0u);
  // The receiver saw the head of the burst, in order.
  for (std::uint64_t i = 0; i < 10; ++i) EXPECT_EQ(pair.receiver.got()[i].seq, i);
}

TEST(SimulatorTest, CeMarkingFromAQueueThreshold) {
  SimulatedPair pair(1, {.count = 6, .size = 1000, .ecn = EcnCodepoint::Ect0},
            {.rate = 1'000'000, .ce_threshold = 3'000});
  ASSERT_TRUE(pair.sim.run_for(1s));
  ASSERT_EQ(pair.receiver.got().size(), 6u);
  // The first three find less than 3,000 bytes waiting; the rest are marked.
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(pair.receiver.got()[i].datagram.ecn, i < 3 ? EcnCodepoint::Ect0 : EcnCodepoint::Ce) << i;
  }
  EXPECT_EQ(pair.forward().ce_marked, 3u);
}

// The random impairments, each alone, over 10,000 datagrams sent 1 ms apart: counts within
// five standard deviations of the expectation, and what the receiver sees agrees with them.
struct Impairment {
  const char* name;
  LinkConfig config;
  std::optional<EcnCodepoint> ecn;
  std::uint64_t LinkStats::*counter;
  double probability;
};

TEST(SimulatorTest, RandomImpairmentsHitTheirRates) {
  constexpr std::uint64_t COUNT = 10'000;
  const std::vector<Impairment> cases = {
      {"loss", {.delay = 10ms, .loss = 0.1}, std::nullopt, &LinkStats::lost, 0.1},
      {"reorder", {.delay = 10ms, .reorder = 0.1, .reorder_delay = 5ms}, std::nullopt, &LinkStats::reordered, 0.1},
      {"duplicate", {.delay = 10ms, .duplicate = 0.1}, std::nullopt, &LinkStats::duplicated, 0.1},
      {"ce", {.delay = 10ms, .ce_mark = 0.1}, EcnCodepoint::Ect1, &LinkStats::ce_marked, 0.1},
      {"ce without ecn", {.delay = 10ms, .ce_mark = 0.1}, std::nullopt, &LinkStats::ce_marked, 0.0},
  };
  for (const Impairment& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedPair pair(42, {.count = COUNT, .size = 200, .interval = 1ms, .ecn = c.ecn}, c.config);
    ASSERT_TRUE(pair.sim.run_for(20s));
    const LinkStats& stats = pair.forward();
    const double expected = c.probability * COUNT;
    const double spread = 5 * std::sqrt(COUNT * c.probability * (1 - c.probability));
    EXPECT_NEAR(static_cast<double>(stats.*c.counter), expected, spread);

    const auto& got = pair.receiver.got();
    EXPECT_EQ(got.size(), stats.delivered);
    EXPECT_EQ(stats.delivered + stats.lost, COUNT + stats.duplicated);
    std::set<std::uint64_t> seen;
    std::uint64_t held_back = 0;
    std::uint64_t marked = 0;
    for (const auto& arrival : got) {
      seen.insert(arrival.seq);
      EXPECT_EQ(arrival.datagram.payload.size(), 200u);
      // Every copy takes the 10 ms delay, or 5 ms more when it was held back.
      const Duration latency = arrival.at - pair.sender.send_times()[arrival.seq];
      if (latency == 15ms) {
        ++held_back;
      } else {
        EXPECT_EQ(latency, 10ms);
      }
      if (arrival.datagram.ecn == EcnCodepoint::Ce) ++marked;
    }
    EXPECT_EQ(seen.size(), COUNT - stats.lost);
    EXPECT_EQ(held_back, stats.reordered);
    EXPECT_EQ(marked, stats.ce_marked);
  }
}

TEST(SimulatorTest, MtuBlackHoleDropsOnlyLargerDatagrams) {
  struct Case {
    std::size_t size;
    std::size_t batch;
    std::uint64_t delivered;
  };
  // Segments of a batch cross the link as separate datagrams and are judged one by one.
  for (const Case& c : {Case{1280, 1, 4}, Case{1281, 1, 0}, Case{1200, 4, 4}, Case{1300, 4, 0}}) {
    SCOPED_TRACE(c.size);
    SimulatedPair pair(1, {.count = 4, .size = c.size, .batch = c.batch}, {.delay = 1ms, .mtu = 1280});
    ASSERT_TRUE(pair.sim.run_for(1s));
    EXPECT_EQ(pair.receiver.got().size(), c.delivered);
    EXPECT_EQ(pair.forward().dropped_mtu, 4 - c.delivered);
    for (const auto& arrival : pair.receiver.got()) EXPECT_EQ(arrival.datagram.payload.size(), c.size);
  }
}

TEST(SimulatorTest, ABlackoutDropsEverythingUntilTheLinkComesBack) {
  SimulatedPair pair(1, {.count = 100, .size = 100, .interval = 10ms}, {.delay = 1ms});
  ASSERT_TRUE(pair.sim.run_for(295ms));  // 30 sent (0 to 290 ms)
  pair.sim.link(pair.a, pair.b).config().up = false;
  ASSERT_TRUE(pair.sim.run_for(400ms));  // 40 more into the void
  pair.sim.link(pair.a, pair.b).config().up = true;
  ASSERT_TRUE(pair.sim.run_for(1s));
  EXPECT_EQ(pair.forward().dropped_down, 40u);
  ASSERT_EQ(pair.receiver.got().size(), 60u);
  EXPECT_EQ(pair.receiver.got()[29].seq, 29u);
  EXPECT_EQ(pair.receiver.got()[30].seq, 70u);
}

TEST(SimulatorTest, DatagramsReachOnlyTheAddressTheyWereSentTo) {
  SimulatedPair pair(1, {.count = 10, .size = 100, .interval = 10ms}, {.delay = 15ms});
  std::vector<TraceEvent> unroutable;
  pair.sim.on_event = [&](const TraceEvent& event) {
    if (event.kind == TraceKind::Unroutable) unroutable.push_back(event);
  };
  ASSERT_TRUE(pair.sim.run_for(20ms));  // sent at 0, 10, 20 ms; the first has arrived
  // The receiver moves: what is in flight to its old address, and what follows, goes nowhere.
  pair.sim.set_address(pair.b, address_v4(3, 443));
  ASSERT_TRUE(pair.sim.run_for(1s));
  EXPECT_EQ(pair.receiver.got().size(), 1u);
  EXPECT_EQ(unroutable.size(), 9u);
  EXPECT_EQ(pair.receiver.got()[0].datagram.source, SENDER_ADDRESS);
  EXPECT_EQ(pair.receiver.got()[0].datagram.destination, RECEIVER_ADDRESS);
}

// Ping-pong over links that use every random impairment at once.
std::uint64_t busy_run_digest(std::uint64_t seed, std::vector<TraceEvent>* events = nullptr) {
  const LinkConfig config{.delay = 7ms,
                          .rate = 500'000,
                          .queue_limit = 20'000,
                          .loss = 0.05,
                          .reorder = 0.05,
                          .reorder_delay = 3ms,
                          .duplicate = 0.05,
                          .ce_mark = 0.05};
  SimulatedPair pair(seed, {.count = 500, .size = 1100, .interval = 1ms, .batch = 3, .ecn = EcnCodepoint::Ect0}, config,
            /*echo=*/true);
  pair.sim.trace().keep_events(events != nullptr);
  EXPECT_TRUE(pair.sim.run_for(10s));
  if (events) *events = pair.sim.trace().events();
  return pair.sim.trace().digest();
}

TEST(SimulatorTest, TheSameSeedGivesTheSameTrace) {
  std::vector<TraceEvent> first;
  std::vector<TraceEvent> again;
  const std::uint64_t digest = busy_run_digest(7, &first);
  EXPECT_EQ(busy_run_digest(7, &again), digest);
  ASSERT_EQ(first.size(), again.size());
  for (std::size_t i = 0; i < first.size(); ++i) {
    ASSERT_EQ(first[i], again[i]) << to_string(first[i]) << " vs " << to_string(again[i]);
  }
  EXPECT_NE(busy_run_digest(8), digest);
  // Every kind of drop happened, so the trace covers them.
  std::set<TraceKind> kinds;
  for (const TraceEvent& event : first) kinds.insert(event.kind);
  for (const TraceKind kind : {TraceKind::Sent, TraceKind::Delivered, TraceKind::Lost, TraceKind::DroppedQueue,
                               TraceKind::Timeout}) {
    EXPECT_TRUE(kinds.contains(kind)) << to_string(kind);
  }
}

// A node whose timer is always due and never cleared.
class StuckNode final : public Node {
 public:
  explicit StuckNode(Instant due) : due_(due) {}
  void handle_datagram(Instant, const Datagram&) override {}
  std::optional<Transmit> poll_transmit(Instant, std::size_t, std::vector<std::uint8_t>&) override {
    return std::nullopt;
  }
  std::optional<Instant> poll_timeout() override { return due_; }
  void handle_timeout(Instant) override {}

 private:
  Instant due_;
};

TEST(SimulatorTest, ANodeThatNeverSettlesStallsTheRunInsteadOfHangingIt) {
  Simulator sim(1);
  const Instant start = sim.now();
  StuckNode node(start + 1ms);
  sim.add_node(node, SENDER_ADDRESS);
  EXPECT_FALSE(sim.run_for(1s));
  EXPECT_TRUE(sim.stalled());
  EXPECT_EQ(sim.now(), start + 1ms);
}

TEST(SimulatorTest, RunUntilStopsWhenTheConditionHolds) {
  SimulatedPair pair(1, {.count = 10, .size = 100, .interval = 10ms}, {.delay = 5ms});
  const Instant start = pair.sim.now();
  ASSERT_TRUE(pair.sim.run_until([&] { return pair.receiver.got().size() == 3; }, start + 1s));
  EXPECT_EQ(pair.sim.now(), start + 25ms);
  EXPECT_FALSE(pair.sim.run_until([] { return false; }, start + 2s));
  EXPECT_EQ(pair.receiver.got().size(), 10u);
}

}  // namespace
}  // namespace quic_sim
