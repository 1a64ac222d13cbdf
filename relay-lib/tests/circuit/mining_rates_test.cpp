#include "relay_lib/circuit/mining_rates.hpp"

#include <gtest/gtest.h>

namespace relay_lib::circuit {
namespace {

using namespace std::chrono_literals;
using pow::MINIMUM_EXPRESS_DIFFICULTY;
using pow::MINIMUM_NORMAL_DIFFICULTY;

TEST(MiningRates, MovingAveragePerMode) {
  MiningRates rates;
  EXPECT_FALSE(rates.expected_mining_time(MINIMUM_NORMAL_DIFFICULTY));
  // Work 16: 1.6 s is 0.1 s per unit.
  rates.record_mining_sample(MINIMUM_NORMAL_DIFFICULTY, 1600ms);
  EXPECT_EQ(rates.expected_mining_time(MINIMUM_NORMAL_DIFFICULTY), 1600ms);
  EXPECT_FALSE(rates.expected_mining_time(MINIMUM_EXPRESS_DIFFICULTY));
  // A second sample of 0.9 s per unit moves the rate an eighth of the way: 0.2 s per unit.
  rates.record_mining_sample(MINIMUM_NORMAL_DIFFICULTY, 14400ms);
  EXPECT_EQ(rates.expected_mining_time(MINIMUM_NORMAL_DIFFICULTY), 3200ms);
  pow::Difficulty sixteen_bits = MINIMUM_NORMAL_DIFFICULTY;
  sixteen_bits.n_bits = 16;  // work 524,288
  EXPECT_EQ(rates.expected_mining_time(sixteen_bits), 104'857'600ms);

  rates.record_mining_sample(MINIMUM_EXPRESS_DIFFICULTY, 3ns);  // work 2
  EXPECT_EQ(rates.expected_mining_time(MINIMUM_EXPRESS_DIFFICULTY), 3ns);
  EXPECT_EQ(rates.expected_mining_time(MINIMUM_NORMAL_DIFFICULTY), 3200ms);
}

TEST(MiningRates, OutOfRangeEstimates) {
  MiningRates rates;
  pow::Difficulty zero_work = MINIMUM_NORMAL_DIFFICULTY;
  zero_work.t_cost = 0;
  rates.record_mining_sample(zero_work, 1s);  // ignored
  EXPECT_FALSE(rates.expected_mining_time(MINIMUM_NORMAL_DIFFICULTY));

  rates.record_mining_sample(MINIMUM_EXPRESS_DIFFICULTY, 2s);  // one second per unit
  pow::Difficulty huge = MINIMUM_EXPRESS_DIFFICULTY;
  huge.n_bits = 64;  // 2^64 seconds: absent
  EXPECT_FALSE(rates.expected_mining_time(huge));
  huge.n_bits = 40;  // about 35,000 years: beyond a nanosecond count, saturated
  EXPECT_EQ(rates.expected_mining_time(huge), platform::Duration::max());
}

}  // namespace
}  // namespace relay_lib::circuit
