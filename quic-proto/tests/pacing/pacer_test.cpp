#include <gtest/gtest.h>

#include <limits>

#include "veltra_proto/connection/pacing.hpp"

namespace veltra_proto::connection {
namespace {

using namespace std::chrono_literals;
using congestion::PacingDecision;

constexpr std::uint16_t MTU = 1200;
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();
const Instant T0 = Instant(1000s);

// A window-paced path: 120,000 bytes per 100 ms, bucket of 12,000.
Pacer window_pacer() { return Pacer(100ms, 120'000, MTU, T0); }

// Sends packets of one MTU while the pacer lets them go; returns how many left.
int drain(Pacer& pacer, Instant now, const PacingModel& model, std::uint64_t window = 120'000) {
  int sent = 0;
  while (sent < 1000 && !pacer.delay_with_remaining(model.rtt, MTU, MTU, window, U64_MAX, now)) {
    pacer.on_sent(MTU);
    ++sent;
  }
  return sent;
}

TEST(PacerTest, CapacityRules) {
  struct WindowCase {
    Duration rtt;
    std::uint64_t window;
    std::uint64_t capacity;
  };
  for (const auto& c : {WindowCase{100ms, 120'000, 12'000},        // 2 ms is 2,400: raised to 10 MTU
                        WindowCase{10ms, 6'000'000, 307'200},      // 2 ms is 1.2 MB: capped at 256 MTU
                        WindowCase{20ms, 1'500'000, 150'000},      // 2 ms of the window rate
                        WindowCase{1s, 1'000, 12'000},             // raised to 10 MTU
                        WindowCase{Duration::zero(), 1, 307'200}}) {
    EXPECT_EQ(window_capacity(c.rtt, c.window, MTU), c.capacity) << c.window;
  }
  struct RateCase {
    std::uint64_t rate;
    std::uint64_t capacity;
  };
  for (const auto& c : {RateCase{10'000'000, 20'000},   // 2 ms
                        RateCase{1'000'000, 10'000},    // 10 ms worth is less than 10 MTU
                        RateCase{50'000, 1'200},        // at least one MTU
                        RateCase{1'000'000'000, 307'200}}) {
    EXPECT_EQ(rate_capacity(c.rate, MTU), c.capacity) << c.rate;
  }
}

TEST(PacerTest, ModelFollowsTheControllerDecision) {
  EXPECT_EQ(pacing_model_for(PacingDecision::window(), 80ms, 50'000), PacingModel::by_window(80ms, 50'000));
  EXPECT_EQ(pacing_model_for(PacingDecision::window_fast(5ms), 80ms, 50'000),
            PacingModel::by_window_fast(5ms, 50'000));
  EXPECT_EQ(pacing_model_for(PacingDecision::window_fast(std::nullopt), 80ms, 50'000),
            PacingModel::by_window_fast(80ms, 50'000));
  EXPECT_EQ(pacing_model_for(PacingDecision::rate(9'000), 80ms, 50'000), PacingModel::by_rate(9'000));
}

TEST(PacerTest, EarningsSaturateInsteadOfOverflowing) {
  EXPECT_EQ(PacingModel::by_rate(U64_MAX).earned(std::chrono::hours(24 * 365)), U64_MAX);
  EXPECT_EQ(PacingModel::by_window(1ns, U64_MAX).earned(std::chrono::hours(1)), U64_MAX);
  EXPECT_EQ(PacingModel::by_rate(1'000'000).earned(-5s), 0u);
  EXPECT_EQ(PacingModel::by_rate(1'000'000).earned(1500us), 1'500u);
  EXPECT_EQ(PacingModel::by_window(100ms, 120'000).earned(8ms), 12'000u);   // 5/4 × w per RTT
  EXPECT_EQ(PacingModel::by_window_fast(100ms, 120'000).earned(5ms), 12'000u);  // 2 × w per RTT
}

TEST(PacerTest, WindowModelsReleaseABucketThenWaitToRefillIt) {
  struct Case {
    const char* name;
    PacingModel model;
    Duration refill;
  };
  // 12,000 bytes at 5/4 × 120,000 per 100 ms take 8 ms; at 2 × 120,000 per 100 ms, 5 ms.
  for (const Case& c : {Case{"5/4 per RTT", PacingModel::by_window(100ms, 120'000), 8ms},
                        Case{"2 per interval", PacingModel::by_window_fast(100ms, 120'000), 5ms}}) {
    SCOPED_TRACE(c.name);
    Pacer pacer = window_pacer();
    pacer.refresh_rate(T0, 120'000, MTU, c.model);
    EXPECT_EQ(pacer.tokens(), 12'000u);
    EXPECT_EQ(drain(pacer, T0, c.model), 10);
    const auto wait = pacer.delay_with_remaining(100ms, MTU, MTU, 120'000, U64_MAX, T0);
    ASSERT_TRUE(wait.has_value());
    EXPECT_EQ(*wait, T0 + c.refill);
    EXPECT_EQ(drain(pacer, T0 + c.refill, c.model), 10);
  }
}

TEST(PacerTest, HugeWindowOrZeroRttTurnsPacingOff) {
  struct Case {
    Duration rtt;
    std::uint64_t window;
  };
  for (const Case& c : {Case{100ms, std::uint64_t{1} << 32}, Case{Duration::zero(), 120'000}}) {
    Pacer pacer = window_pacer();
    for (int i = 0; i < 20; ++i) pacer.on_sent(MTU);
    EXPECT_FALSE(pacer.delay_with_remaining(c.rtt, MTU, MTU, c.window, U64_MAX, T0).has_value());
  }
}

TEST(PacerTest, UnchangedRefreshMovesOnlyTheClock) {
  Pacer pacer = window_pacer();
  const PacingModel model = PacingModel::by_window(100ms, 120'000);
  for (int i = 0; i < 5; ++i) pacer.on_sent(MTU);
  pacer.refresh_rate(T0 + 3ms, 120'000, MTU, model);
  EXPECT_EQ(pacer.latest_time(), T0 + 3ms);
  EXPECT_EQ(pacer.last_update(), T0);
  EXPECT_EQ(pacer.tokens(), 6'000u);
  // The clock never moves backward.
  pacer.refresh_rate(T0 + 1ms, 120'000, MTU, model);
  EXPECT_EQ(pacer.latest_time(), T0 + 3ms);
}

TEST(PacerTest, SmallerWindowOrNewMtuSettlesTheEpochFirst) {
  struct Case {
    const char* name;
    std::uint64_t window;
    std::uint16_t mtu;
    bool settled;
  };
  for (const Case& c : {Case{"smaller window", 60'000, MTU, true}, Case{"other MTU", 120'000, 1300, true},
                        Case{"larger window", 240'000, MTU, false}}) {
    SCOPED_TRACE(c.name);
    Pacer pacer = window_pacer();
    pacer.enable_admission();
    drain(pacer, T0, PacingModel::by_window(100ms, 120'000));
    ASSERT_TRUE(pacer.delay_with_remaining(100ms, MTU, MTU, 120'000, U64_MAX, T0).has_value());
    ASSERT_TRUE(pacer.epoch_open());
    // 4 ms under the old model earn 6,000 bytes.
    pacer.refresh_rate(T0 + 4ms, c.window, c.mtu, PacingModel::by_window(100ms, c.window));
    if (c.settled) {
      EXPECT_FALSE(pacer.epoch_open());
      EXPECT_EQ(pacer.tokens(), 6'000u);
    } else {
      // The epoch keeps accounting, now under the new model.
      EXPECT_TRUE(pacer.epoch_open());
      EXPECT_EQ(pacer.epoch_tokens(), 6'000u);
      EXPECT_EQ(pacer.tokens(), 0u);
    }
  }
}

TEST(PacerTest, RateModelSendsOneBurstPerHalfBurstTime) {
  Pacer pacer = window_pacer();
  const PacingModel rate = PacingModel::by_rate(10'000'000);
  pacer.refresh_rate(T0, 120'000, MTU, rate);
  EXPECT_EQ(pacer.capacity(), 20'000u);
  EXPECT_EQ(pacer.tokens(), 12'000u);
  // A burst of 4,800 bytes lasts 0.48 ms at 10 MB/s: one burst per 0.24 ms.
  pacer.set_burst_override(4'800);
  EXPECT_EQ(drain(pacer, T0, rate), 4);
  EXPECT_EQ(pacer.tokens(), 7'200u);
  const auto wait = pacer.delay_with_remaining(100ms, MTU, MTU, 120'000, U64_MAX, T0);
  ASSERT_TRUE(wait.has_value());
  EXPECT_EQ(*wait, T0 + 240us);  // tokens are there, but the burst window is not over
  // What was earned during the wait (2,400 bytes) is held for the connection and leaves
  // with the rest of the bucket.
  EXPECT_EQ(drain(pacer, *wait, rate), 8);
}

TEST(PacerTest, RateModelWaitsForAWholeBurstWhenShortOfTokens) {
  Pacer pacer = window_pacer();
  const PacingModel rate = PacingModel::by_rate(1'000'000);
  pacer.refresh_rate(T0, 120'000, MTU, rate);
  EXPECT_EQ(pacer.capacity(), 10'000u);
  EXPECT_EQ(drain(pacer, T0, rate), 8);  // 9,600 of the 10,000
  const auto wait = pacer.delay_with_remaining(100ms, MTU, MTU, 120'000, U64_MAX, T0);
  ASSERT_TRUE(wait.has_value());
  // (10,000 − 400) bytes at 1 MB/s.
  EXPECT_EQ(*wait, T0 + 9600us);
  EXPECT_TRUE(pacer.epoch_open());
}

TEST(PacerTest, HeldTokensMayExceedCapacityUntilTheHoldEnds) {
  Pacer pacer = window_pacer();
  const PacingModel rate = PacingModel::by_rate(1'000'000);
  pacer.refresh_rate(T0, 120'000, MTU, rate);
  drain(pacer, T0, rate);
  ASSERT_TRUE(pacer.delay_with_remaining(100ms, MTU, MTU, 120'000, U64_MAX, T0).has_value());
  // The connection waited 50 ms: the epoch earned 50,000 bytes, five times the capacity,
  // and they are held for it until they would have been earned again.
  EXPECT_FALSE(pacer.delay_with_remaining(100ms, MTU, MTU, 120'000, U64_MAX, T0 + 50ms).has_value());
  EXPECT_EQ(pacer.tokens(), 50'400u);
  EXPECT_EQ(pacer.hold_deadline(), T0 + 50ms + 50'400us);
  pacer.refresh_rate(T0 + 60ms, 120'000, MTU, rate);
  EXPECT_EQ(pacer.tokens(), 50'400u);

  // Held tokens never exceed the remaining window or 256 datagrams.
  Pacer capped = window_pacer();
  capped.refresh_rate(T0, 120'000, MTU, rate);
  drain(capped, T0, rate);
  ASSERT_TRUE(capped.delay_with_remaining(100ms, MTU, MTU, 120'000, U64_MAX, T0).has_value());
  EXPECT_FALSE(capped.delay_with_remaining(100ms, MTU, MTU, 120'000, U64_MAX, T0 + 1s).has_value());
  EXPECT_EQ(capped.tokens(), 256u * MTU);

  // Past the deadline the hold ends and the bucket is capped again.
  pacer.refresh_rate(T0 + 200ms, 120'000, MTU, rate);
  EXPECT_FALSE(pacer.hold_deadline().has_value());
  EXPECT_EQ(pacer.tokens(), 10'000u);
}

TEST(PacerTest, InterruptCreditsTheEpochAndEndsTheWait) {
  Pacer pacer = window_pacer();
  pacer.enable_admission();
  const PacingModel model = PacingModel::by_window(100ms, 120'000);
  drain(pacer, T0, model);
  ASSERT_TRUE(pacer.delay_with_remaining(100ms, MTU, MTU, 120'000, U64_MAX, T0).has_value());
  pacer.on_sent(0);
  ASSERT_TRUE(pacer.sent_since_wait());
  pacer.interrupt(T0 + 2ms);
  EXPECT_FALSE(pacer.epoch_open());
  EXPECT_FALSE(pacer.sent_since_wait());
  EXPECT_EQ(pacer.tokens(), 3'000u);
  EXPECT_EQ(pacer.last_update(), T0 + 2ms);

  // Without admission a window-paced interrupt changes nothing.
  Pacer plain = window_pacer();
  drain(plain, T0, model);
  plain.interrupt(T0 + 2ms);
  EXPECT_EQ(plain.tokens(), 0u);
  EXPECT_EQ(plain.last_update(), T0);
}

}  // namespace
}  // namespace veltra_proto::connection
