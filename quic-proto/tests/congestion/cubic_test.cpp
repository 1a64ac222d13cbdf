#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "flow.hpp"
#include "veltra_proto/congestion/cubic.hpp"

namespace veltra_proto::congestion {
namespace {

using namespace std::chrono_literals;
using testing::Flow;

constexpr std::uint16_t MTU = 1200;
constexpr std::uint64_t NO_SSTHRESH = std::numeric_limits<std::uint64_t>::max();

std::unique_ptr<Cubic> make_cubic(std::uint64_t initial_window = 12'000) {
  return into_concrete<Cubic>(CubicConfig::make(initial_window)->build(Instant(1000s), MTU));
}

void congestion_event(Cubic& cubic, Instant now, Instant sent, bool persistent = false) {
  cubic.on_congestion_event(now, sent, persistent, false, MTU, 0, SpaceId::Data, LostPacketRecord{});
}

// Acknowledges a window's worth of packets per RTT, evenly spread, until `until`; the packets
// were sent one RTT before their acknowledgement.
void ack_steadily(Cubic& cubic, Instant& now, Instant until, Duration rtt) {
  std::uint64_t pn = 0;
  while (now < until) {
    const std::uint64_t packets = std::max<std::uint64_t>(cubic.window() / MTU, 1);
    const Duration gap = rtt / static_cast<std::int64_t>(packets);
    now += gap;
    cubic.on_ack(now, now - rtt, MTU, pn++, SpaceId::Data, false, rtt, std::nullopt);
  }
}

TEST(CubicTest, SlowStartGrowsByAcknowledgedBytesExceptWhileAppLimited) {
  auto cubic = make_cubic();
  Flow flow(*cubic);
  flow.send(3);
  flow.advance(100ms);
  flow.ack({0});
  EXPECT_EQ(cubic->window(), 13'200u);
  flow.ack({1}, /*app_limited=*/true);
  EXPECT_EQ(cubic->window(), 13'200u);
  EXPECT_EQ(cubic->metrics(), (ControllerReadings{13'200, NO_SSTHRESH, {}, {}, {}}));
  EXPECT_EQ(cubic->pacing_decision(), PacingDecision::window());
  EXPECT_FALSE(cubic->on_packet_lost(LostPacketRecord{}, flow.now()));
}

TEST(CubicTest, CongestionEventReducesOncePerRecoveryWithFastConvergence) {
  auto cubic = make_cubic(24'000);
  const Instant t0 = Instant(1000s);
  congestion_event(*cubic, t0 + 1s, t0);
  EXPECT_EQ(cubic->ssthresh(), 16'800u);
  EXPECT_EQ(cubic->window(), 16'800u);
  EXPECT_EQ(cubic->recovery_start(), t0 + 1s);
  EXPECT_EQ(cubic->hystart().phase(), HyStart::Phase::Done);

  // Losses and acknowledgements of packets sent before recovery began change nothing.
  congestion_event(*cubic, t0 + 2s, t0 + 1s);
  cubic->on_ack(t0 + 2s, t0 + 1s, MTU, 1, SpaceId::Data, false, 100ms, std::nullopt);
  EXPECT_EQ(cubic->window(), 16'800u);

  // A second event below the previous maximum releases bandwidth: w_max = 0.85 × window.
  congestion_event(*cubic, t0 + 3s, t0 + 2s);
  EXPECT_EQ(cubic->ssthresh(), 11'760u);
  EXPECT_EQ(cubic->window(), 11'760u);
}

TEST(CubicTest, PersistentCongestionCollapsesToTwoDatagrams) {
  auto cubic = make_cubic(24'000);
  const Instant t0 = Instant(1000s);
  congestion_event(*cubic, t0 + 1s, t0, /*persistent=*/true);
  EXPECT_EQ(cubic->window(), 2u * MTU);
  EXPECT_EQ(cubic->ssthresh(), 11'760u);  // 0.7 × the decreased window of 16,800
  EXPECT_FALSE(cubic->recovery_start().has_value());

  // Slow start again, by whole acknowledged bytes: HyStart stays done.
  cubic->on_ack(t0 + 2s, t0 + 1500ms, MTU, 5, SpaceId::Data, false, 100ms, std::nullopt);
  EXPECT_EQ(cubic->window(), 3u * MTU);
}

TEST(CubicTest, WindowReturnsToItsMaximumAfterK) {
  // Loss at 100 datagrams: K = cbrt(100 × 0.3 / 0.4) ≈ 4.217 s, and the cubic curve meets
  // w_max when t + RTT = K. Concave before, convex after.
  auto cubic = make_cubic(120'000);
  Instant now = Instant(1000s);
  congestion_event(*cubic, now, now - 1ms);
  ASSERT_EQ(cubic->window(), 84'000u);
  const Duration rtt = 100ms;
  const Instant loss = now;
  ack_steadily(*cubic, now, loss + 2s, rtt);
  const std::uint64_t at_2s = cubic->window();
  ack_steadily(*cubic, now, loss + 4117ms, rtt);
  const std::uint64_t at_k = cubic->window();
  ack_steadily(*cubic, now, loss + 6s, rtt);
  const std::uint64_t at_6s = cubic->window();

  EXPECT_GT(at_2s, 84'000u);
  EXPECT_LT(at_2s, 117'000u);
  EXPECT_NEAR(static_cast<double>(at_k), 120'000.0, 3.0 * MTU);
  // W_cubic(6 s + RTT) = (0.4 × (6.1 − 4.217)³ + 100) × 1200 ≈ 123,200.
  EXPECT_NEAR(static_cast<double>(at_6s), 123'200.0, 3.0 * MTU);
}

TEST(CubicTest, RenoFriendlyRegionFollowsTheEstimate) {
  // With w_max = 10 datagrams the Reno estimate leads: at t = 1 s with RTT 100 ms,
  // W_est = (0.7 × 10 + 0.5294 × 10) × 1200 ≈ 14,753 while W_cubic ≈ 11,700.
  auto cubic = make_cubic(12'000);
  Instant now = Instant(1000s);
  congestion_event(*cubic, now, now - 1ms);
  const Instant loss = now;
  ack_steadily(*cubic, now, loss + 1s, 100ms);
  EXPECT_NEAR(static_cast<double>(cubic->window()), 14'753.0, 1.0 * MTU);
}

TEST(CubicTest, MtuUpdateRaisesTheWindowToTwoDatagrams) {
  auto cubic = make_cubic(2'000);
  cubic->on_mtu_update(1500);
  EXPECT_EQ(cubic->window(), 3'000u);
  cubic->on_mtu_update(1200);
  EXPECT_EQ(cubic->window(), 3'000u);
}

TEST(CubicTest, CloneCopiesEveryField) {
  auto cubic = make_cubic(24'000);
  congestion_event(*cubic, Instant(1001s), Instant(1000s));
  auto copy = into_concrete<Cubic>(cubic->clone_box());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->window(), cubic->window());
  EXPECT_EQ(copy->ssthresh(), cubic->ssthresh());
  EXPECT_EQ(copy->recovery_start(), cubic->recovery_start());
  EXPECT_EQ(copy->hystart().phase(), HyStart::Phase::Done);
  EXPECT_EQ(copy->initial_window(), 24'000u);
}

// HyStart++ ---------------------------------------------------------------------------------

// Each round sends a batch of packets and acknowledges them one by one with the given RTT
// sample, feeding both the per-packet and the per-frame operations.
class HyStartRounds {
 public:
  explicit HyStartRounds(Cubic& cubic) : cubic_(cubic) {}

  void round(std::optional<Duration> sample, std::size_t packets = 10) {
    const std::uint64_t first = next_pn_;
    next_pn_ += packets;
    const Instant sent = now_;
    now_ += 100ms;
    for (std::uint64_t pn = first; pn < next_pn_; ++pn) {
      cubic_.on_ack(now_, sent, MTU, pn, SpaceId::Data, false, 100ms, std::nullopt);
      cubic_.on_application_ack(ApplicationAck{.now = now_,
                                               .rtt = 100ms,
                                               .largest_sent_time = sent,
                                               .rtt_sample = sample,
                                               .largest_acked = pn,
                                               .next_packet_number = next_pn_,
                                               .bytes_in_flight = 0,
                                               .acked_bytes = MTU,
                                               .app_limited = false});
    }
  }
  Instant now() const { return now_; }

 private:
  Cubic& cubic_;
  Instant now_ = Instant(1000s);
  std::uint64_t next_pn_ = 0;
};

TEST(HyStartTest, ThresholdIsAnEighthOfTheLastRoundClamped) {
  struct Case {
    Duration last_round_min;
    Duration threshold;
  };
  for (const Case& c : {Case{20ms, 4ms}, Case{200ms, 16ms}, Case{80ms, 10ms}, Case{1ms, 4ms}}) {
    EXPECT_EQ(HyStart::rtt_threshold(c.last_round_min), c.threshold) << c.last_round_min.count();
  }
}

TEST(HyStartTest, ExitsAfterTheFifthConservativeRound) {
  auto cubic = make_cubic();
  HyStartRounds rounds(*cubic);
  rounds.round(100ms);
  ASSERT_EQ(cubic->hystart().phase(), HyStart::Phase::SlowStart);
  // 100 ms + 12.5 ms: entered on the eighth sample of the round.
  rounds.round(113ms);
  ASSERT_EQ(cubic->hystart().phase(), HyStart::Phase::ConservativeSlowStart);
  EXPECT_EQ(cubic->hystart().baseline_rtt(), 113ms);
  EXPECT_EQ(cubic->hystart().css_rounds(), 1);  // the round that entered it ended too

  // Conservative growth: 1200 acknowledged bytes add 75.
  const std::uint64_t before = cubic->window();
  for (int i = 0; i < 3; ++i) rounds.round(115ms);
  EXPECT_EQ(cubic->window(), before + 30 * 75);
  EXPECT_EQ(cubic->ssthresh(), NO_SSTHRESH);
  EXPECT_EQ(cubic->hystart().css_rounds(), 4);

  rounds.round(115ms);
  EXPECT_EQ(cubic->hystart().phase(), HyStart::Phase::Done);
  EXPECT_EQ(cubic->ssthresh(), cubic->window());
}

TEST(HyStartTest, ConservativeGrowthCarriesRemainders) {
  auto cubic = make_cubic();
  HyStartRounds rounds(*cubic);
  rounds.round(100ms);
  rounds.round(113ms, 8);
  ASSERT_TRUE(cubic->hystart().in_conservative_slow_start());
  const std::uint64_t before = cubic->window();
  // 1000 + 0 → 62 rest 8; 1000 + 8 → 63 rest 0.
  cubic->on_ack(rounds.now(), rounds.now() - 1ms, 1000, 100, SpaceId::Data, false, 100ms, std::nullopt);
  EXPECT_EQ(cubic->window(), before + 62);
  cubic->on_ack(rounds.now(), rounds.now() - 1ms, 1000, 101, SpaceId::Data, false, 100ms, std::nullopt);
  EXPECT_EQ(cubic->window(), before + 125);
}

TEST(HyStartTest, FallingRttReturnsToSlowStart) {
  auto cubic = make_cubic();
  HyStartRounds rounds(*cubic);
  rounds.round(100ms);
  rounds.round(113ms);
  ASSERT_TRUE(cubic->hystart().in_conservative_slow_start());
  rounds.round(110ms);  // below the 113 ms baseline
  EXPECT_EQ(cubic->hystart().phase(), HyStart::Phase::SlowStart);
}

TEST(HyStartTest, IgnoresZeroSamplesAndTooFewSamples) {
  auto cubic = make_cubic();
  HyStartRounds rounds(*cubic);
  rounds.round(100ms);
  rounds.round(Duration::zero());  // no minimum for this round
  rounds.round(200ms);             // nothing to compare with
  EXPECT_EQ(cubic->hystart().phase(), HyStart::Phase::SlowStart);
  rounds.round(100ms, 7);  // a rise needs eight samples
  rounds.round(200ms, 7);
  EXPECT_EQ(cubic->hystart().phase(), HyStart::Phase::SlowStart);
}

TEST(HyStartTest, CongestionEventEndsItForGood) {
  auto cubic = make_cubic();
  HyStartRounds rounds(*cubic);
  rounds.round(100ms);
  rounds.round(113ms);
  ASSERT_TRUE(cubic->hystart().in_conservative_slow_start());
  congestion_event(*cubic, rounds.now(), rounds.now() - 1ms, /*persistent=*/true);
  EXPECT_EQ(cubic->hystart().phase(), HyStart::Phase::Done);
  // Back in slow start after the collapse: growth is by whole bytes, ssthresh stays.
  const std::uint64_t ssthresh = cubic->ssthresh();
  for (int i = 0; i < 6; ++i) rounds.round(100ms + 20ms * i);
  EXPECT_EQ(cubic->ssthresh(), ssthresh);
  EXPECT_EQ(cubic->hystart().phase(), HyStart::Phase::Done);
}

}  // namespace
}  // namespace veltra_proto::congestion
