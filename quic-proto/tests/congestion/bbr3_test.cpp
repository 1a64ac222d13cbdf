#include <gtest/gtest.h>

#include "bbr3_helpers.hpp"

namespace veltra_proto::congestion {
namespace {

using namespace std::chrono_literals;
using testing::Flow;
using testing::make_bbr3;
using testing::round_trip;

TEST(Bbr3Test, InitialPacingAssumesOneMillisecondUntilTheFirstRtt) {
  auto bbr = make_bbr3();
  // 12,000 bytes per nominal millisecond at the startup gain.
  EXPECT_EQ(bbr->pacing_decision(), PacingDecision::rate(33'276'000));
  const ControllerReadings initial = bbr->metrics();
  EXPECT_EQ(initial.congestion_window, 12'000u);
  EXPECT_EQ(initial.pacing_rate, 33'276'000u * 8);
  EXPECT_FALSE(initial.bandwidth.has_value());
  EXPECT_FALSE(initial.ssthresh.has_value());
  EXPECT_EQ(initial.send_quantum, 2'400u);

  // Ten packets delivered in 100 ms: 120,000 B/s; the first RTT resets the rate once to the
  // initial window per RTT at the startup gain, which is above 0.99 × 2.773 × 120,000.
  Flow flow(*bbr);
  round_trip(flow, 10);
  EXPECT_EQ(bbr->min_rtt(), 100ms);
  EXPECT_EQ(bbr->max_bandwidth(), 120'000u);
  EXPECT_DOUBLE_EQ(bbr->pacing_rate(), 12'000 * 2.773 / 0.1);
  EXPECT_EQ(bbr->metrics().bandwidth, 960'000u);
  EXPECT_EQ(bbr->window(), 24'000u);  // slow growth by acknowledged bytes in Startup
  EXPECT_EQ(bbr->pacing_decision(), PacingDecision::rate(332'760));
}

TEST(Bbr3Test, SampleShorterThanTheMinRttGivesNoRate) {
  auto bbr = make_bbr3();
  const Instant t0 = Instant(1000s);
  const auto snapshot = bbr->on_packet_sent(t0, 1200, 0, SpaceId::Data);
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->bytes_in_flight, 1200u);
  // Delivery state claiming an acknowledgement 60 ms after the send: the ack interval is
  // 40 ms, shorter than the 100 ms RTT.
  DeliverySnapshot crafted = *snapshot;
  crafted.delivered_time = t0 + 60ms;
  bbr->on_ack(t0 + 100ms, t0, 1200, 0, SpaceId::Data, false, 100ms, crafted);
  bbr->on_end_acks(t0 + 100ms, 0, false, 0, SpaceId::Data);
  ASSERT_TRUE(bbr->rate_sample().has_value());
  EXPECT_EQ(bbr->rate_sample()->delivery_rate, 0.0);
  EXPECT_EQ(bbr->max_bandwidth(), 0u);
  EXPECT_FALSE(bbr->metrics().bandwidth.has_value());
}

TEST(Bbr3Test, StartupEndsOnlyAfterThreeRoundsWithoutGrowth) {
  auto bbr = make_bbr3();
  Flow flow(*bbr);
  // Growth of 25% or more every round: never full.
  std::size_t packets = 4;
  for (int i = 0; i < 8; ++i) {
    round_trip(flow, packets);
    packets = packets * 5 / 4 + 1;
    ASSERT_EQ(bbr->state(), BbrState::startup()) << i;
  }
  round_trip(flow, packets);  // still 25% above the last round
  // Flat rounds: the third one fills the pipe.
  round_trip(flow, packets);
  round_trip(flow, packets);
  EXPECT_FALSE(bbr->filled_pipe());
  EXPECT_EQ(bbr->state(), BbrState::startup());
  round_trip(flow, packets);
  EXPECT_TRUE(bbr->filled_pipe());
  EXPECT_NE(bbr->state(), BbrState::startup());
}

TEST(Bbr3Test, DrainEndsAfterThreeRoundsEvenWhileInflightStaysHigh) {
  auto bbr = make_bbr3();
  Flow flow(*bbr);
  flow.send(300);  // never acknowledged: in flight stays far above any target
  testing::fill_pipe(*bbr, flow);
  ASSERT_EQ(bbr->state(), BbrState::drain());
  EXPECT_EQ(bbr->pacing_gain(), 0.5);
  EXPECT_EQ(bbr->cwnd_gain(), 2.0);
  const std::uint64_t drain_round = bbr->round_count();
  while (bbr->round_count() <= drain_round + 3) {
    ASSERT_EQ(bbr->state(), BbrState::drain());
    round_trip(flow, 10);
  }
  EXPECT_EQ(bbr->state(), BbrState::probe_bw(ProbeBwSubstate::Down));
  EXPECT_EQ(bbr->round_count(), drain_round + 4);
  EXPECT_EQ(bbr->pacing_gain(), 0.9);
  EXPECT_EQ(bbr->cwnd_gain(), 2.0);
}

TEST(Bbr3Test, RenoCoexistenceProbesEarlyOnlyWithABdpOfAtLeastOneSegment) {
  struct Case {
    const char* name;
    std::size_t packets;
    std::uint16_t size;
    bool early;
  };
  // 10 × 1200 bytes per 100 ms: a BDP of 10 segments, so a probe after about 10 rounds.
  // 100 bytes per 100 ms: a BDP of 100 bytes; only the 2-3 s probe wait starts a probe.
  for (const Case& c : {Case{"ten segments", 10, 1200, true}, Case{"below one segment", 1, 100, false}}) {
    SCOPED_TRACE(c.name);
    auto bbr = make_bbr3();
    Flow flow(*bbr);
    testing::fill_pipe(*bbr, flow, c.packets, c.size);
    ASSERT_EQ(bbr->state(), BbrState::probe_bw(ProbeBwSubstate::Cruise));
    const Instant cycle_start = *bbr->cycle_stamp();
    int rounds = 0;
    while (bbr->state() != BbrState::probe_bw(ProbeBwSubstate::Refill) && rounds < 100) {
      round_trip(flow, c.packets, 100ms, c.size);
      ++rounds;
    }
    ASSERT_EQ(bbr->state(), BbrState::probe_bw(ProbeBwSubstate::Refill));
    const Duration cycle = flow.now() - cycle_start;
    if (c.early) {
      EXPECT_LE(rounds, 10);
      EXPECT_LT(cycle, bbr->probe_wait());
    } else {
      EXPECT_GT(cycle, bbr->probe_wait());
      EXPECT_LE(cycle, bbr->probe_wait() + 100ms);
    }
  }
}

// Five seconds without a lower RTT sample: the next ACK enters ProbeRTT. One packet sent
// just before stays outstanding, so a later ACK can arrive without starting a round.
std::uint64_t enter_probe_rtt(Bbr3& bbr, Flow& flow) {
  flow.advance(6s);
  const std::uint64_t straggler = flow.send(1);
  round_trip(flow, 10);
  EXPECT_EQ(bbr.state(), BbrState::probe_rtt());
  EXPECT_EQ(bbr.pacing_gain(), 1.0);
  EXPECT_EQ(bbr.cwnd_gain(), 0.5);
  // Inflight is already low: the 200 ms start now.
  EXPECT_EQ(bbr.probe_rtt_done_stamp(), flow.now() + 200ms);
  // The window is held at half the BDP of 12,000 bytes.
  EXPECT_EQ(bbr.window(), 6'000u);
  return straggler;
}

TEST(Bbr3Test, ProbeRttExitsAfterItsTimeOnlyOnARoundAndRestoresTheWindow) {
  struct Case {
    const char* name;
    bool fill_pipe;
    BbrState exit;
    double pacing_gain;
  };
  for (const Case& c : {Case{"pipe filled", true, BbrState::probe_bw(ProbeBwSubstate::Cruise), 1.0},
                        Case{"pipe not filled", false, BbrState::startup(), 2.773}}) {
    SCOPED_TRACE(c.name);
    auto bbr = make_bbr3();
    Flow flow(*bbr);
    if (c.fill_pipe) {
      testing::fill_pipe(*bbr, flow);
    } else {
      round_trip(flow, 10);
    }
    ASSERT_EQ(bbr->filled_pipe(), c.fill_pipe);
    const std::uint64_t window_before = bbr->window();
    const std::uint64_t straggler = enter_probe_rtt(*bbr, flow);

    // 250 ms later, but the ACK of a packet sent before ProbeRTT began starts no round.
    flow.advance(250ms);
    flow.ack({straggler});
    ASSERT_EQ(bbr->state(), BbrState::probe_rtt());

    // The first round start after the 200 ms ends it.
    round_trip(flow, 10);
    EXPECT_EQ(bbr->state(), c.exit);
    EXPECT_EQ(bbr->pacing_gain(), c.pacing_gain);
    EXPECT_EQ(bbr->cwnd_gain(), 2.0);
    EXPECT_EQ(bbr->probe_phase(), ProbePhase::ProbeStopping);
    EXPECT_EQ(bbr->probe_rtt_min_stamp(), flow.now());
    EXPECT_GE(bbr->window(), window_before);  // saved on entry
  }
}

TEST(Bbr3Test, ProbeRttHoldsTwoHundredMillisecondsAfterARound) {
  auto bbr = make_bbr3();
  Flow flow(*bbr);
  testing::fill_pipe(*bbr, flow);
  enter_probe_rtt(*bbr, flow);
  const Instant entered = flow.now();

  round_trip(flow, 10);  // a round start 100 ms in
  EXPECT_EQ(bbr->state(), BbrState::probe_rtt());
  const std::uint64_t first = flow.send(2);
  flow.advance(100ms);
  flow.ack({first});  // exactly 200 ms: not yet
  EXPECT_EQ(bbr->state(), BbrState::probe_rtt());
  flow.advance(1ms);
  flow.ack({first + 1});  // no round start, but the round was done: over
  EXPECT_EQ(bbr->state(), BbrState::probe_bw(ProbeBwSubstate::Cruise));
  EXPECT_EQ(flow.now() - entered, 201ms);
}

TEST(Bbr3Test, MssIsClampedAndSizesTheMinimumWindow) {
  struct Case {
    std::uint16_t mtu;
    std::uint64_t mss;
  };
  for (const Case& c : {Case{1000, 1200}, Case{1200, 1200}, Case{1500, 1500}, Case{65535, 65527}}) {
    auto bbr = make_bbr3(7, c.mtu);
    EXPECT_EQ(bbr->mss(), c.mss);
    EXPECT_EQ(bbr->minimum_window(), 4 * c.mss);
    EXPECT_EQ(bbr->send_quantum(), 2 * c.mss);

    auto updated = make_bbr3();
    updated->on_mtu_update(c.mtu);
    EXPECT_EQ(updated->mss(), c.mss);
    EXPECT_EQ(updated->minimum_window(), 4 * c.mss);
    // A millisecond at the initial 33 MB/s is 33,276 bytes: the quantum stays within
    // [2 MSS, 64 KiB].
    EXPECT_EQ(updated->send_quantum(), std::max<std::uint64_t>(33'276, 2 * c.mss));
    EXPECT_GE(updated->window(), 4 * c.mss);
  }

  // A millisecond at a fast initial rate is more than 64 KiB: the quantum stops there.
  auto config = std::make_shared<Bbr3Config>();
  config->initial_window = 100'000;
  auto fast = into_concrete<Bbr3>(config->build(Instant(1000s), 1200));
  fast->on_mtu_update(1200);
  EXPECT_EQ(fast->send_quantum(), 65'536u);
}

TEST(Bbr3Test, OffloadBudgetCoversTheQuantumAndWhatThePeerMayHoldBack) {
  struct Case {
    const char* name;
    std::optional<std::pair<std::uint64_t, Duration>> ack_frequency;
    std::uint64_t held_back;  // beyond the send quantum
  };
  // 120,000 B/s: 25 ms of delay (the default) hold back 3,000 bytes, capped by one
  // segment per ACK-eliciting threshold.
  const Case cases[] = {
      {"defaults", std::nullopt, 1'200},
      {"threshold 10", std::pair{10u, 25ms}, 3'000},
      {"threshold 10, 5 ms", std::pair{10u, 5ms}, 600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bbr = make_bbr3();
    if (c.ack_frequency) bbr->on_ack_frequency_update(c.ack_frequency->first, c.ack_frequency->second);
    Flow flow(*bbr);
    round_trip(flow, 10);
    ASSERT_EQ(bbr->max_bandwidth(), 120'000u);
    EXPECT_EQ(bbr->offload_budget(), bbr->send_quantum() + c.held_back);
  }
}

TEST(Bbr3Test, MinRttKeepsItsLowestSampleForTenSeconds) {
  auto bbr = make_bbr3();
  Flow flow(*bbr);
  round_trip(flow, 10, 100ms);
  const Instant lowest = flow.now();
  while (flow.now() <= lowest + 10s) {
    ASSERT_EQ(bbr->min_rtt(), 100ms);
    round_trip(flow, 10, 150ms);
  }
  EXPECT_EQ(bbr->min_rtt(), 150ms);
}

TEST(Bbr3Test, PathChangeStartsOverWithTheSameSeed) {
  auto bbr = make_bbr3();
  Flow flow(*bbr);
  testing::fill_pipe(*bbr, flow);
  ASSERT_TRUE(bbr->filled_pipe());
  auto copy = into_concrete<Bbr3>(bbr->clone_box());
  EXPECT_EQ(copy->state(), bbr->state());
  EXPECT_EQ(copy->probe_wait(), bbr->probe_wait());

  bbr->on_path_change(flow.now());
  EXPECT_EQ(bbr->state(), BbrState::startup());
  EXPECT_FALSE(bbr->filled_pipe());
  EXPECT_EQ(bbr->window(), 12'000u);
  EXPECT_FALSE(bbr->min_rtt().has_value());
  EXPECT_EQ(bbr->pacing_decision(), PacingDecision::rate(33'276'000));
}

TEST(Bbr3Test, AppLimitedMarksFollowDeliveredBytes) {
  auto bbr = make_bbr3();
  Flow flow(*bbr);
  round_trip(flow, 4);
  // Idle with less in flight than the window: everything up to delivered + in flight is
  // application-limited, and the next packet restarts from idle.
  bbr->on_app_limited(0);
  EXPECT_EQ(bbr->app_limited_until(), bbr->delivered());
  const std::uint64_t first = flow.send(2);
  EXPECT_TRUE(flow.outstanding().at(first).snapshot->app_limited);
  flow.advance(100ms);
  flow.ack_range(first, first + 1);
  // Delivered now exceeds the mark: it clears.
  EXPECT_EQ(bbr->app_limited_until(), 0u);
  // Not below the window: no mark.
  bbr->on_app_limited(bbr->window());
  EXPECT_EQ(bbr->app_limited_until(), 0u);
}

}  // namespace
}  // namespace veltra_proto::congestion
