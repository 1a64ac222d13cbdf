#include "platform/random.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>

namespace platform {
namespace {

TEST(Random, FillsEveryByteAndNeverRepeats) {
  // A value missing from 8192 random bytes has probability about 256 * e^-32.
  std::vector<std::uint8_t> bytes(8192);
  random_fill(bytes);
  std::set<std::uint8_t> seen(bytes.begin(), bytes.end());
  EXPECT_EQ(seen.size(), 256u);
  EXPECT_NE(random_array<32>(), random_array<32>());
  random_fill(MutableByteView{});  // an empty request is fine
}

TEST(Random, BelowStaysInRangeAndReachesEveryValue) {
  for (std::uint64_t bound : {1ull, 2ull, 3ull, 7ull, 1ull << 63, (1ull << 63) + 1, ~0ull}) {
    for (int i = 0; i < 200; ++i) EXPECT_LT(random_below(bound), bound) << bound;
  }
  std::array<int, 6> counts{};
  for (int i = 0; i < 6000; ++i) ++counts[random_below(6)];
  for (int count : counts) EXPECT_GT(count, 800);  // expected 1000 each; a miss is ~1e-10
  EXPECT_EQ(random_below(0), 0u);
}

}  // namespace
}  // namespace platform
