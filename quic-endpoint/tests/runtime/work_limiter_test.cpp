// The receive loop's time bound: one cycle in 256 measured, the others counted.

#include <gtest/gtest.h>

#include "work_limiter.hpp"

namespace veltra {
namespace {

using namespace std::chrono_literals;
using platform::Instant;

const Instant START = Instant(1000s);

// Runs one cycle of `items` that together take `took`.
void cycle(WorkLimiter& limiter, Instant& now, std::uint64_t items, platform::Duration took) {
  limiter.start_cycle(now);
  now += took;
  limiter.record_work(items);
  limiter.finish_cycle(now);
}

TEST(WorkLimiterTest, MeasuresOneCycleThenAllowsWhatFitsForTheNext255) {
  WorkLimiter limiter(WorkLimiter::RECEIVE_CYCLE);
  Instant now = START;
  EXPECT_EQ(limiter.mode(), WorkLimiter::Mode::Measure);
  limiter.start_cycle(now);
  EXPECT_TRUE(limiter.allow_work(now + 49us));
  EXPECT_FALSE(limiter.allow_work(now + 50us));
  now += 20us;
  limiter.record_work(10);
  limiter.finish_cycle(now);
  EXPECT_EQ(limiter.smoothed_time_per_work_item_nanos(), 2000.0);
  EXPECT_EQ(limiter.allowed(), 25u);

  for (int i = 1; i < 256; ++i) {
    ASSERT_EQ(limiter.mode(), WorkLimiter::Mode::Estimate) << i;
    limiter.start_cycle(now);
    std::uint64_t done = 0;
    // Estimating ignores the clock: exactly the allowed count, however long it takes.
    while (limiter.allow_work(now + 1s)) {
      limiter.record_work(1);
      ++done;
    }
    ASSERT_EQ(done, 25u) << i;
    limiter.finish_cycle(now);
  }
  EXPECT_EQ(limiter.mode(), WorkLimiter::Mode::Measure);
  EXPECT_EQ(limiter.cycle(), 256u);
  // The next measurement is folded into the average: (7 × 2000 + 4000) / 8.
  cycle(limiter, now, 5, 20us);
  EXPECT_EQ(limiter.smoothed_time_per_work_item_nanos(), 2250.0);
  EXPECT_EQ(limiter.allowed(), 22u);  // 50,000 / 2,250
}

TEST(WorkLimiterTest, AnIdleCycleChangesNothing) {
  WorkLimiter limiter(WorkLimiter::RECEIVE_CYCLE);
  Instant now = START;
  cycle(limiter, now, 0, 30us);
  EXPECT_EQ(limiter.mode(), WorkLimiter::Mode::Measure);
  EXPECT_EQ(limiter.cycle(), 0u);
  EXPECT_EQ(limiter.allowed(), 0u);
  cycle(limiter, now, 1, 10us);
  cycle(limiter, now, 0, 10us);
  EXPECT_EQ(limiter.mode(), WorkLimiter::Mode::Estimate);
  EXPECT_EQ(limiter.cycle(), 1u);
}

TEST(WorkLimiterTest, ItemsCheaperThanANanosecondCountAsOne) {
  WorkLimiter limiter(WorkLimiter::RECEIVE_CYCLE);
  Instant now = START;
  cycle(limiter, now, 1000, 100ns);
  EXPECT_EQ(limiter.smoothed_time_per_work_item_nanos(), 1.0);
  EXPECT_EQ(limiter.allowed(), 50'000u);
  // And a cycle slower than the whole budget still allows one item.
  WorkLimiter slow(WorkLimiter::RECEIVE_CYCLE);
  cycle(slow, now, 1, 1ms);
  EXPECT_EQ(slow.allowed(), 1u);
}

TEST(WorkLimiterTest, TheCycleCounterWraps) {
  WorkLimiter limiter(WorkLimiter::RECEIVE_CYCLE);
  Instant now = START;
  for (int i = 0; i < 65'536; ++i) cycle(limiter, now, 1, 1us);
  EXPECT_EQ(limiter.cycle(), 0u);
  EXPECT_EQ(limiter.mode(), WorkLimiter::Mode::Measure);
}

}  // namespace
}  // namespace veltra
