#include "relay_lib/pow/difficulty.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace relay_lib::pow {
namespace difficulty_test {

Difficulty normal(std::uint32_t t, std::uint32_t m, std::uint8_t p, std::uint8_t n, std::uint8_t len = 32,
                  std::uint8_t level = 0, std::uint8_t type = 0) {
  return {t, m, p, n, len, level, type, PowMode::Normal};
}

Difficulty express(std::uint8_t n, std::uint8_t len = 32, std::uint32_t t = 1, std::uint32_t m = 8,
                   std::uint8_t p = 1, std::uint8_t level = 0, std::uint8_t type = 0) {
  return {t, m, p, n, len, level, type, PowMode::Express};
}

constexpr const char* T_COST = "difficulty t_cost is outside the supported range";
constexpr const char* P_COST = "difficulty p_cost is outside the supported range";
constexpr const char* M_COST = "difficulty m_cost is outside the supported range";
constexpr const char* N_BITS = "difficulty n_bits is outside the supported range";
constexpr const char* HASH_LEN = "difficulty hash length is outside the supported range";
constexpr const char* FULL_OUTPUT = "express proof-of-work requires the full BLAKE3 output length";
constexpr const char* COMPRESSION = "difficulty compression parameters are unsupported";

TEST(DifficultyValidation, FirstFailingCheckDecides) {
  struct Case {
    Difficulty difficulty;
    const char* error;  // nullptr: accepted
  };
  const std::vector<Case> cases = {
      {MINIMUM_NORMAL_DIFFICULTY, nullptr},
      {MINIMUM_EXPRESS_DIFFICULTY, nullptr},
      {normal(10'000, 32'768, 12, 16, 32, 9), nullptr},
      {normal(1, 96, 12, 1), nullptr},
      {normal(1, 95, 12, 1), M_COST},
      {normal(1, 32'769, 1, 1), M_COST},
      {normal(1, 7, 1, 1), M_COST},
      {normal(0, 8, 0, 1), T_COST},
      {normal(10'001, 8, 1, 1), T_COST},
      {normal(1, 8, 0, 1), P_COST},
      {normal(1, 200, 13, 1), P_COST},
      {normal(1, 8, 1, 0), N_BITS},
      {normal(1, 8, 1, 17), N_BITS},
      {normal(1, 8, 1, 16, 3), HASH_LEN},
      {normal(1, 8, 1, 16, 33), HASH_LEN},
      {normal(1, 8, 1, 16, 4), nullptr},
      {normal(1, 8, 1, 16, 32, 10), COMPRESSION},
      {normal(1, 8, 1, 16, 32, 0, 1), COMPRESSION},
      // Express mode looks at none of the Argon2 costs.
      {express(1, 32, 0, 0, 0), nullptr},
      {express(17), nullptr},
      {express(32), nullptr},
      {express(0), N_BITS},
      {express(33, 31), N_BITS},
      {express(1, 31), FULL_OUTPUT},
      {express(1, 4), FULL_OUTPUT},
      {express(1, 33), HASH_LEN},
      {express(1, 3), HASH_LEN},
      {express(1, 32, 1, 8, 1, 10), COMPRESSION},
      {express(1, 32, 1, 8, 1, 0, 1), COMPRESSION},
  };
  for (const auto& c : cases) {
    auto result = c.difficulty.validate_runtime();
    if (c.error == nullptr) {
      EXPECT_TRUE(result.has_value()) << to_string(result.error());
    } else {
      ASSERT_FALSE(result.has_value()) << c.error;
      EXPECT_EQ(to_string(result.error()), c.error);
    }
  }
}

TEST(DifficultyWire, DecodesFieldsInOrder) {
  const std::vector<std::uint8_t> bytes = {0x10, 0x27, 0, 0, 0x00, 0x80, 0, 0, 4, 13, 32, 9, 0};
  auto decoded = Difficulty::from_wire(bytes, 0);
  ASSERT_TRUE(decoded) << to_string(decoded.error());
  EXPECT_EQ(*decoded, normal(10'000, 32'768, 4, 13, 32, 9));
  auto wire = decoded->to_wire();
  EXPECT_EQ(std::vector<std::uint8_t>(wire.begin(), wire.end()), bytes);

  auto express_decoded = Difficulty::from_wire(MINIMUM_EXPRESS_DIFFICULTY.to_wire(), 1);
  ASSERT_TRUE(express_decoded);
  EXPECT_EQ(*express_decoded, MINIMUM_EXPRESS_DIFFICULTY);
}

TEST(DifficultyWire, RefusesShortInputBadModeAndInvalidFields) {
  auto wire = MINIMUM_NORMAL_DIFFICULTY.to_wire();
  std::vector<std::uint8_t> twenty(wire.begin(), wire.end());
  twenty.resize(20, 0xEE);
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::uint8_t mode;
    const char* error;
  };
  const std::vector<Case> cases = {
      {{wire.begin(), wire.end() - 1}, 0, "Insufficient bytes for difficulty"},
      {{wire.begin(), wire.end() - 1}, 2, "Insufficient bytes for difficulty"},
      {{}, 1, "Insufficient bytes for difficulty"},
      {{wire.begin(), wire.end()}, 2, "unsupported proof-of-work mode"},
      {{wire.begin(), wire.end()}, 255, "unsupported proof-of-work mode"},
      {twenty, 0, nullptr},
      {{0, 0, 0, 0, 8, 0, 0, 0, 1, 1, 32, 0, 0}, 0, T_COST},
      {{0, 0, 0, 0, 8, 0, 0, 0, 1, 1, 31, 0, 0}, 1, FULL_OUTPUT},
  };
  for (const auto& c : cases) {
    auto decoded = Difficulty::from_wire(c.bytes, c.mode);
    if (c.error == nullptr) {
      ASSERT_TRUE(decoded);
      EXPECT_EQ(*decoded, MINIMUM_NORMAL_DIFFICULTY);
    } else {
      ASSERT_FALSE(decoded) << c.error;
      EXPECT_EQ(to_string(decoded.error()), c.error);
    }
  }
}

TEST(DifficultyWork, SaturatingProductOfBitsAndCosts) {
  EXPECT_EQ(MINIMUM_NORMAL_DIFFICULTY.work(), 16.0);
  EXPECT_EQ(MINIMUM_EXPRESS_DIFFICULTY.work(), 2.0);
  EXPECT_EQ(normal(10'000, 32'768, 12, 16).work(), 21'474'836'480'000.0);
  EXPECT_EQ(express(32).work(), 4'294'967'296.0);
  // p_cost and the hash length do not enter; express ignores the costs.
  EXPECT_EQ(normal(3, 24, 3, 5, 4).integer_work(), normal(3, 24, 1, 5, 32).integer_work());
  EXPECT_EQ(express(5, 32, 9, 99).integer_work(), Work(32));
  // Wire claims are compared before validation: 2^255 saturates, and so do the products.
  EXPECT_EQ(express(255).integer_work(), WORK_MAX);
  EXPECT_EQ(normal(0xFFFFFFFF, 0xFFFFFFFF, 1, 127).integer_work(), WORK_MAX);
  EXPECT_EQ(normal(0, 8, 1, 200).integer_work(), Work(0));
  EXPECT_EQ(to_decimal(WORK_MAX), "340282366920938463463374607431768211455");
  EXPECT_EQ(to_decimal(0), "0");
}

TEST(DifficultyEquality, ComparesModeAndCompression) {
  EXPECT_NE(MINIMUM_NORMAL_DIFFICULTY, MINIMUM_EXPRESS_DIFFICULTY);
  EXPECT_NE(normal(1, 8, 1, 1, 32, 0), normal(1, 8, 1, 1, 32, 1));
  EXPECT_EQ(normal(1, 8, 1, 1), MINIMUM_NORMAL_DIFFICULTY);
}

TEST(PowMode, FromByte) {
  EXPECT_EQ(pow_mode_from_byte(0), PowMode::Normal);
  EXPECT_EQ(pow_mode_from_byte(1), PowMode::Express);
  EXPECT_EQ(to_string(pow_mode_from_byte(2).error()), "unsupported proof-of-work mode");
}

}  // namespace difficulty_test
}  // namespace relay_lib::pow
