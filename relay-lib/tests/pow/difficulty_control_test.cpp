#include <gtest/gtest.h>

#include <cmath>

#include "relay_lib/pow/difficulty_controller.hpp"
#include "relay_lib/pow/difficulty_scaler.hpp"

namespace relay_lib::pow {
namespace difficulty_control_test {

Difficulty normal(std::uint32_t t, std::uint32_t m, std::uint8_t p, std::uint8_t n, std::uint8_t level = 9) {
  return {t, m, p, n, 32, level, 0, PowMode::Normal};
}
Difficulty express(std::uint8_t n) {
  Difficulty d = MINIMUM_EXPRESS_DIFFICULTY;
  d.n_bits = n;
  return d;
}

TEST(DifficultyScaler, WorkedExamples) {
  struct Case {
    double factor;
    Difficulty base;
    Difficulty expected;
  };
  const std::vector<Case> cases = {
      {1, MINIMUM_NORMAL_DIFFICULTY, normal(1, 8, 1, 1)},
      {0.25, MINIMUM_NORMAL_DIFFICULTY, normal(1, 8, 1, 1)},
      {std::nan(""), MINIMUM_NORMAL_DIFFICULTY, normal(1, 8, 1, 1)},
      {2, MINIMUM_NORMAL_DIFFICULTY, normal(1, 16, 1, 1)},
      {128, MINIMUM_NORMAL_DIFFICULTY, normal(2, 128, 1, 3)},
      {1e12, MINIMUM_NORMAL_DIFFICULTY, normal(10'000, 32'768, 4, 13)},
      {3, express(1), express(3)},
      {1, express(7), express(7)},
      {0.5, express(7), express(7)},
      {1e30, express(7), express(32)},
  };
  for (const auto& c : cases) {
    const Difficulty scaled = DifficultyScaler(c.factor).get_difficulty_for(c.base);
    EXPECT_EQ(scaled, c.expected) << "factor " << c.factor << ": t " << scaled.t_cost << " m " << scaled.m_cost
                                  << " p " << int(scaled.p_cost) << " n " << int(scaled.n_bits);
    EXPECT_TRUE(scaled.validate_runtime());
  }
}

TEST(DifficultyScaler, EveryResultIsValidAndNearItsTarget) {
  for (double factor = 1; factor < 1e13; factor *= 1.7) {
    const Difficulty scaled = DifficultyScaler(factor).get_difficulty_for(MINIMUM_NORMAL_DIFFICULTY);
    ASSERT_TRUE(scaled.validate_runtime()) << factor;
    // Within a few percent of the target until the costs hit their limits.
    if (factor < 1e11) {
      EXPECT_NEAR(scaled.work() / (16 * factor), 1.0, 0.05) << factor;
    }
  }
}

TEST(DifficultyScaler, MaximumScaledDifficulty) {
  EXPECT_EQ(maximum_scaled_difficulty(), normal(10'000, 32'768, 4, 13));
  EXPECT_EQ(maximum_scaled_difficulty().integer_work(), Work(2'684'354'560'000));
}

TEST(EffectiveRelayDifficulty, ScalesByQuantaAboveTheFloor) {
  const Difficulty relay_normal = normal(1, 8, 1, 8, 0);  // work 2,048
  struct Case {
    Difficulty floor;
    Difficulty relay;
    std::uint64_t bytes;
    Difficulty expected;
  };
  const std::vector<Case> cases = {
      {MINIMUM_EXPRESS_DIFFICULTY, express(8), 100'000, express(11)},  // 7 quanta
      {MINIMUM_EXPRESS_DIFFICULTY, express(8), 0, express(8)},
      {MINIMUM_EXPRESS_DIFFICULTY, express(8), 16'385, express(9)},
      {express(12), express(8), 100'000, express(12)},
      {MINIMUM_NORMAL_DIFFICULTY, express(8), 100'000, express(11)},  // a floor of the other mode is ignored
      {express(30), express(31), std::uint64_t(1) << 40, express(32)},
      // Scaled to t 2, m 128, n 3: work 2,048, not above the floor, so the floor.
      {relay_normal, relay_normal, 16'384, relay_normal},
      {relay_normal, relay_normal, 32'768, normal(4, 256, 1, 2)},
      {MINIMUM_EXPRESS_DIFFICULTY, relay_normal, 16'384, normal(2, 128, 1, 3)},
  };
  for (const auto& c : cases) {
    const Difficulty effective = effective_relay_difficulty(c.floor, c.relay, 16'384, c.bytes);
    EXPECT_EQ(effective, c.expected) << c.bytes << " bytes: t " << effective.t_cost << " m " << effective.m_cost
                                     << " n " << int(effective.n_bits);
  }
}

TEST(LargestScaledHashCost, NeverBelowWhatAnyMessageUpToTheSizeIsGiven) {
  struct Case {
    Difficulty relay;
    std::uint32_t quantum;
    std::uint64_t bytes;
  };
  const Case cases[] = {
      {MINIMUM_NORMAL_DIFFICULTY, 16'384, 1'049'088},  {normal(1, 8, 1, 8, 0), 16'384, 1'049'088},
      {normal(2, 128, 1, 3, 0), 1'024, 1'049'088},     {normal(10, 1'024, 1, 4, 0), 100, 1'049'088},
      {normal(100, 4'096, 1, 2, 0), 4'096, 1'049'088}, {normal(1, 8, 1, 8, 0), 16'384, 1},
      {maximum_scaled_difficulty(), 1, 2'000},
  };
  for (const Case& c : cases) {
    // Every message size that counts another quantum, checked one by one.
    std::uint64_t most = 0;
    for (std::uint64_t bytes = c.quantum; bytes < c.bytes + c.quantum; bytes += c.quantum) {
      most = std::max(most, effective_relay_difficulty(MINIMUM_EXPRESS_DIFFICULTY, c.relay, c.quantum,
                                                       std::min(bytes, c.bytes))
                                .hash_cost());
    }
    const std::uint64_t bound = largest_scaled_hash_cost(c.relay, c.quantum, c.bytes);
    EXPECT_GE(bound, most) << "t " << c.relay.t_cost << " m " << c.relay.m_cost << " quantum " << c.quantum;
    // And close enough to bound anything: within a few times the real figure.
    EXPECT_LE(bound, 8 * most + 64) << "t " << c.relay.t_cost << " m " << c.relay.m_cost << " quantum "
                                    << c.quantum;
  }
  EXPECT_EQ(largest_scaled_hash_cost(express(20), 16'384, 1'049'088), 0u);
}

TEST(DifficultyController, StoresReplacesAndFallsBack) {
  DifficultyController controller;
  EXPECT_EQ(controller.difficulty_for_relay("relay-a"), MINIMUM_EXPRESS_DIFFICULTY);
  EXPECT_EQ(to_string(controller.set_relay_policy_for("relay-a", express(9), 0).error()),
            "relay work quantum must be greater than zero");
  EXPECT_EQ(to_string(controller.set_relay_policy_for("relay-a", express(33), 16).error()),
            "difficulty n_bits is outside the supported range");
  EXPECT_EQ(controller.difficulty_for_relay("relay-a"), MINIMUM_EXPRESS_DIFFICULTY);

  ASSERT_TRUE(controller.set_relay_policy_for("relay-a", express(9), 16));
  ASSERT_TRUE(controller.set_relay_policy_for("relay-a", normal(1, 8, 1, 4), 16));
  EXPECT_EQ(controller.difficulty_for_relay("relay-a"), normal(1, 8, 1, 4));
  EXPECT_EQ(controller.difficulty_for_relay("relay-b"), MINIMUM_EXPRESS_DIFFICULTY);
  controller.remove_relay_policy("relay-a");
  controller.remove_relay_policy("relay-unknown");
  EXPECT_EQ(controller.difficulty_for_relay("relay-a"), MINIMUM_EXPRESS_DIFFICULTY);
}

}  // namespace difficulty_control_test
}  // namespace relay_lib::pow
