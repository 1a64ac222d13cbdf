// The windowed maximum filter and the seeded generator behind BBRv3's choices.

#include <gtest/gtest.h>

#include <array>
#include <set>

#include "veltra_proto/congestion/bbr3/max_filter.hpp"
#include "veltra_proto/congestion/bbr3/pcg32.hpp"

namespace veltra_proto::congestion::bbr3 {
namespace {

TEST(MaxFilterTest, KeepsTheMaximumOfTheWindowAndAgesItOut) {
  struct Step {
    std::uint64_t time;
    std::uint64_t value;
    std::uint64_t best;
  };
  // Window of 10 time units.
  const std::vector<Step> steps = {
      {0, 50, 50},   // first sample
      {2, 40, 50},   // smaller, and too soon to become a second choice
      {5, 45, 50},   // a quarter of the window later: the second choice
      {11, 30, 45},  // the best is more than 10 old: the second choice takes over
      {12, 60, 60},  // a new maximum replaces everything
      {30, 10, 10},  // the whole window expired
  };
  MaxFilter filter(10);
  EXPECT_EQ(filter.best(), 0u);
  for (const Step& step : steps) {
    filter.update_max(step.time, step.value);
    EXPECT_EQ(filter.best(), step.best) << "at " << step.time;
  }
}

TEST(MaxFilterTest, ProbeCycleWindowKeepsThisCycleAndThePrevious) {
  // The bandwidth filter runs on cycle counts with a window of 1.
  MaxFilter filter(1);
  filter.update_max(0, 100);
  filter.update_max(1, 80);
  EXPECT_EQ(filter.best(), 100u);  // the previous cycle still counts
  filter.update_max(2, 70);
  EXPECT_EQ(filter.best(), 80u);
  filter.update_max(2, 90);
  EXPECT_EQ(filter.best(), 90u);
}

TEST(Pcg32Test, MatchesTheReferenceGenerator) {
  // The reference generator's demonstration output for state 42, stream 54.
  std::array<std::uint8_t, 16> seed{};
  seed[0] = 42;
  seed[8] = 54;
  Pcg32 rng(seed);
  for (const std::uint32_t expected : {0xa15c02b7u, 0x7b47f409u, 0xba1d3330u, 0x83d2f293u, 0xbfa4784bu, 0xcbed606eu}) {
    EXPECT_EQ(rng.next_u32(), expected);
  }
}

TEST(Pcg32Test, UniformCoversBothEndsAndBitsFollowTheSign) {
  Pcg32 rng(7, 9);
  std::set<std::uint32_t> seen;
  for (int i = 0; i < 20'000; ++i) {
    const std::uint32_t value = rng.uniform_inclusive(10);
    ASSERT_LE(value, 10u);
    seen.insert(value);
  }
  EXPECT_EQ(seen.size(), 11u);

  Pcg32 a(3, 4);
  Pcg32 b(3, 4);
  for (int i = 0; i < 100; ++i) {
    const std::uint32_t bit = a.next_bit();
    EXPECT_EQ(bit, static_cast<std::int32_t>(b.next_u32()) >= 0 ? 1u : 0u);
  }
}

}  // namespace
}  // namespace veltra_proto::congestion::bbr3
