// Whole transfers over a simulated bottleneck: the controllers must reach the link rate
// without pathological loss, and BBRv3 must walk its state machine on schedule.

#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "bbr3_helpers.hpp"
#include "bottleneck_transfer.hpp"
#include "veltra_proto/congestion/cubic.hpp"

namespace veltra_proto::congestion {
namespace {

using namespace std::chrono_literals;
using testing::BottleneckConfig;
using testing::BottleneckTransfer;

struct Step {
  Duration at;  // since the start of the transfer
  BbrState state;
  double pacing_gain;
  double cwnd_gain;
  Duration probe_wait;
  std::uint64_t reno_round_limit;
};

// Runs BBRv3 over the link and records every change of state seen after an ACK.
std::vector<Step> trace_bbr3(const BottleneckConfig& link, Duration duration, std::uint8_t seed = 7) {
  BottleneckTransfer sim(testing::seeded_config(seed)->build(Instant(1000s), link.mtu), link);
  const Instant start = sim.now();
  std::vector<Step> steps;
  sim.sender().after_ack = [&](Instant now) {
    const auto& bbr = dynamic_cast<const Bbr3&>(sim.controller());
    if (steps.empty() || !(steps.back().state == bbr.state())) {
      steps.push_back({now - start, bbr.state(), bbr.pacing_gain(), bbr.cwnd_gain(), bbr.probe_wait(),
                       bbr.reno_round_limit()});
    }
  };
  sim.run_for(duration);
  return steps;
}

struct LinkCase {
  const char* name;
  BottleneckConfig link;
};

std::vector<LinkCase> link_cases() {
  return {
      {"20 Mbit/s, 40 ms, 1 BDP queue", testing::make_bottleneck(2'500'000, 20ms, 100'000)},
      {"8 Mbit/s, 100 ms, half BDP queue", testing::make_bottleneck(1'000'000, 50ms, 50'000)},
      {"80 Mbit/s, 10 ms, 1 BDP queue", testing::make_bottleneck(10'000'000, 5ms, 100'000)},
  };
}

// Delivered rate over a span after a warm-up, losses declared in it, and the mean standing
// queue at the bottleneck as a fraction of the path's BDP.
struct Span {
  double rate;
  std::uint64_t lost;
  std::uint64_t sent;
  double queue_bdp;
};

Span measure(BottleneckTransfer& sim, const BottleneckConfig& link, Duration warm_up, Duration span) {
  sim.run_for(warm_up);
  const auto before = sim.stats();
  // The queueing delay is the smoothed RTT beyond the path's own (propagation and one
  // packet's serialisation); sampled at every ACK, which arrive evenly at the bottleneck rate.
  const Duration path_rtt = 2 * link.one_way_delay + Duration(std::chrono::seconds(link.mtu)) / link.rate;
  double queueing_ns = 0;
  std::uint64_t samples = 0;
  sim.sender().after_ack = [&](Instant) {
    queueing_ns += static_cast<double>((sim.smoothed_rtt() - path_rtt).count());
    ++samples;
  };
  sim.run_for(span);
  sim.sender().after_ack = nullptr;
  const auto after = sim.stats();
  return {static_cast<double>(after.delivered_bytes - before.delivered_bytes) / (static_cast<double>(span.count()) / 1e9),
          after.declared_lost - before.declared_lost, after.sent_packets - before.sent_packets,
          samples == 0 ? 0.0 : queueing_ns / static_cast<double>(samples) / static_cast<double>(path_rtt.count())};
}

TEST(TransferTest, Bbr3ConvergesToTheLinkRateWithoutSteadyLoss) {
  for (const LinkCase& c : link_cases()) {
    SCOPED_TRACE(c.name);
    BottleneckTransfer sim(testing::seeded_config()->build(Instant(1000s), c.link.mtu), c.link);
    const Span span = measure(sim, c.link, 5s, 20s);
    EXPECT_GE(span.rate, 0.9 * static_cast<double>(c.link.rate));
    EXPECT_LE(span.lost, span.sent / 200);
    // No standing queue: only the probes for bandwidth add one, briefly.
    EXPECT_LE(span.queue_bdp, 0.25);
  }
}

// The queue bound tells a controller that keeps a standing queue apart: Cubic fills a deep
// drop-tail buffer before it backs off, BBRv3 does not.
TEST(TransferTest, OnlyBbr3KeepsTheQueueShortInADeepBuffer) {
  const BottleneckConfig deep = testing::make_bottleneck(2'500'000, 20ms, 300'000);  // 3 BDP
  BottleneckTransfer bbr(testing::seeded_config()->build(Instant(1000s), deep.mtu), deep);
  BottleneckTransfer cubic(CubicConfig::make()->build(Instant(1000s), deep.mtu), deep);
  const Span with_bbr = measure(bbr, deep, 5s, 20s);
  const Span with_cubic = measure(cubic, deep, 5s, 20s);
  EXPECT_LE(with_bbr.queue_bdp, 0.25);
  EXPECT_GT(with_cubic.queue_bdp, 0.25);
}

TEST(TransferTest, CubicConvergesToTheLinkRateWithLittleLoss) {
  for (const LinkCase& c : link_cases()) {
    SCOPED_TRACE(c.name);
    BottleneckTransfer sim(CubicConfig::make()->build(Instant(1000s), c.link.mtu), c.link);
    const Span span = measure(sim, c.link, 5s, 20s);
    EXPECT_GE(span.rate, 0.85 * static_cast<double>(c.link.rate));
    EXPECT_LE(span.lost, span.sent / 100);
  }
}

TEST(TransferTest, Bbr3VisitsEveryStateWithItsGainsAndOnlyAllowedTransitions) {
  const auto steps = trace_bbr3(link_cases()[0].link, 30s);
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.front().state, BbrState::startup());

  const std::set<std::pair<std::string_view, std::string_view>> allowed = {
      {"Startup", "Drain"},
      {"Drain", "ProbeBw(Down)"},
      // Down may pass on to Cruise within the ACK that enters it.
      {"Drain", "ProbeBw(Cruise)"},
      {"ProbeBw(Down)", "ProbeBw(Refill)"},
      {"ProbeBw(Down)", "ProbeBw(Cruise)"},
      {"ProbeBw(Cruise)", "ProbeBw(Refill)"},
      {"ProbeBw(Refill)", "ProbeBw(Up)"},
      {"ProbeBw(Up)", "ProbeBw(Down)"},
      {"ProbeBw(Down)", "ProbeRtt"},
      {"ProbeBw(Cruise)", "ProbeRtt"},
      {"ProbeBw(Refill)", "ProbeRtt"},
      {"ProbeBw(Up)", "ProbeRtt"},
      {"ProbeRtt", "ProbeBw(Cruise)"},
  };
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    seen.insert(to_string(step.state));
    const auto gains = testing::expected_gains(step.state);
    EXPECT_EQ(step.pacing_gain, gains.pacing) << to_string(step.state);
    EXPECT_EQ(step.cwnd_gain, gains.cwnd) << to_string(step.state);
    if (i > 0) {
      EXPECT_TRUE(allowed.contains({to_string(steps[i - 1].state), to_string(step.state)}))
          << to_string(steps[i - 1].state) << " -> " << to_string(step.state);
    }
  }
  for (const char* state : {"Startup", "Drain", "ProbeBw(Cruise)", "ProbeBw(Refill)", "ProbeBw(Up)",
                            "ProbeBw(Down)", "ProbeRtt"}) {
    EXPECT_TRUE(seen.contains(state)) << state;
  }
}

TEST(TransferTest, ProbeRttEveryFiveSecondsForTwoHundredMilliseconds) {
  const BottleneckConfig link = link_cases()[0].link;
  const Duration rtt = 2 * link.one_way_delay;
  const auto steps = trace_bbr3(link, 30s);
  std::optional<Duration> last_exit;
  int probes = 0;
  for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
    if (steps[i].state != BbrState::probe_rtt()) continue;
    ++probes;
    const Duration held = steps[i + 1].at - steps[i].at;
    // 200 ms once inflight is down, after draining (about a round) and up to a round more.
    EXPECT_GT(held, 200ms);
    EXPECT_LT(held, 200ms + 3 * rtt);
    if (last_exit) {
      // The exit refreshes the 5 s ProbeRTT timer; the next entry follows just after it.
      const Duration gap = steps[i].at - *last_exit;
      EXPECT_GT(gap, 5s);
      EXPECT_LT(gap, 5s + rtt);
    }
    last_exit = steps[i + 1].at;
  }
  EXPECT_GE(probes, 5);
}

TEST(TransferTest, ProbeWaitIsSeededAndWithinTwoToThreeSeconds) {
  const BottleneckConfig link = link_cases()[0].link;
  const auto first = trace_bbr3(link, 20s, 7);
  const auto again = trace_bbr3(link, 20s, 7);
  const auto other = trace_bbr3(link, 20s, 8);
  ASSERT_EQ(first.size(), again.size());
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(first[i].at, again[i].at);
    EXPECT_EQ(first[i].probe_wait, again[i].probe_wait);
  }
  std::set<Duration::rep> waits;
  std::set<std::uint64_t> reno_limits;
  for (const auto* steps : {&first, &other}) {
    for (const Step& step : *steps) {
      if (step.state != BbrState::probe_bw(ProbeBwSubstate::Down)) continue;
      EXPECT_GE(step.probe_wait, 2000ms);
      EXPECT_LE(step.probe_wait, 3000ms);
      EXPECT_EQ(step.probe_wait % 1ms, Duration::zero());
      waits.insert(step.probe_wait.count());
      reno_limits.insert(step.reno_round_limit);
    }
  }
  EXPECT_GE(waits.size(), 3u);  // the choices vary between cycles and seeds
  // 62 rounds plus a random bit.
  EXPECT_EQ(reno_limits, (std::set<std::uint64_t>{62, 63}));
}

}  // namespace
}  // namespace veltra_proto::congestion
