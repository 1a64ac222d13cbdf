#include "relay_lib/bandwidth/assignment.hpp"

#include <gtest/gtest.h>

#include "../pow/vectors.hpp"
#include "relay_lib/bandwidth/manager.hpp"

namespace relay_lib::bandwidth {
namespace {

using Kind = BandwidthError::Kind;
using test::difficulty_of;
using test::pow_vectors;
using test::unhex;

std::string outcome(const std::expected<BandwidthAssignment, BandwidthError>& decoded) {
  if (decoded) return "ok";
  if (decoded.error().kind == Kind::InvalidDifficulty) return "InvalidDifficulty: " + decoded.error().detail;
  return debug_string(decoded.error());
}

BandwidthAssignment record_of(const nlohmann::json& e) {
  BandwidthAssignment a;
  a.difficulty = difficulty_of(e["difficulty"]);
  a.assigned_total_bytes_per_second = e["total"];
  a.assigned_upload_bytes_per_second = e["upload"];
  a.assigned_download_bytes_per_second = e["download"];
  a.generation = e["generation"];
  a.valid_for_milliseconds = e["valid_for_milliseconds"];
  a.work_quantum_bytes = e["work_quantum_bytes"];
  a.note = e["note"] == 5 ? IdentityBandwidthNote::custom(e["custom_mbps"]) : IdentityBandwidthNote::plain(e["note"]);
  a.cooperative_pacing = e["cooperative_pacing"];
  return a;
}

TEST(DecodeAssignment, IndependentlyWrittenBuffers) {
  for (const auto& v : pow_vectors()["bandwidth_assignments"]) {
    SCOPED_TRACE(v["name"].get<std::string>());
    auto decoded = decode_assignment(unhex(v["buffer"]));
    if (!v["error"].is_null()) {
      EXPECT_EQ(outcome(decoded), v["error"].get<std::string>());
      continue;
    }
    ASSERT_TRUE(decoded) << outcome(decoded);
    const BandwidthAssignment expected = record_of(v["expected"]);
    EXPECT_EQ(*decoded, expected);
    // Our writer's table decodes to the same record.
    EXPECT_EQ(decode_assignment(encode_assignment(*decoded)), expected);
  }
}

TEST(DecodeAssignment, MalformedBuffers) {
  BandwidthAssignment valid = *decode_assignment(unhex(pow_vectors()["bandwidth_assignments"][0]["buffer"]));
  auto bytes = encode_assignment(valid);
  const std::vector<std::vector<std::uint8_t>> cases = {
      {},
      {1, 2, 3},
      {0xFF, 0xFF, 0xFF, 0x7F},
      std::vector<std::uint8_t>(bytes.begin(), bytes.end() - 5),
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(decode_assignment(c)), "InvalidAdvertisement");
  EXPECT_EQ(to_string(BandwidthError{Kind::InvalidAdvertisement, {}}),
            "advertised client bandwidth must be greater than zero");
}

TEST(AssignmentBounds, WorkLimitsAndConsistency) {
  const auto& vectors = pow_vectors()["bandwidth_assignments"];
  auto named = [&](std::string_view name) {
    for (const auto& v : vectors)
      if (v["name"] == name) return record_of(v["expected"]);
    ADD_FAILURE() << name;
    return BandwidthAssignment{};
  };
  EXPECT_TRUE(named("express 32 bits").validate_bounds());
  EXPECT_TRUE(named("largest normal work").validate_bounds());
  auto above = named("above the largest normal work").validate_bounds();
  ASSERT_FALSE(above);
  EXPECT_EQ(to_string(above.error()),
            "bandwidth assignment work 5368709120000 exceeds the maximum scaled work 2684354560000");
  EXPECT_EQ(debug_string(above.error()),
            "AssignmentAboveMaximum { assigned: 5368709120000, maximum: 2684354560000 }");

  BandwidthAssignment base = named("explicit split");
  ASSERT_TRUE(base.validate_bounds());
  struct Case {
    std::function<void(BandwidthAssignment&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[](auto& a) { a.difficulty.n_bits = 17; },
       "invalid proof-of-work difficulty: difficulty n_bits is outside the supported range"},
      {[](auto& a) { a.valid_for_milliseconds = 0; }, "advertised client bandwidth must be greater than zero"},
      {[](auto& a) { a.work_quantum_bytes = 0; }, "advertised client bandwidth must be greater than zero"},
      {[](auto& a) { a.assigned_total_bytes_per_second = 99; }, "advertised client bandwidth must be greater than zero"},
      {[](auto& a) { a.assigned_upload_bytes_per_second = UINT64_MAX; },
       "advertised client bandwidth must be greater than zero"},
      // Without cooperative pacing the shares are not compared.
      {[](auto& a) { a.cooperative_pacing = false, a.assigned_total_bytes_per_second = 99; }, "ok"},
  };
  for (const auto& c : cases) {
    BandwidthAssignment a = base;
    c.change(a);
    auto checked = a.validate_bounds();
    EXPECT_EQ(checked ? std::string("ok") : to_string(checked.error()), c.error);
  }
}

TEST(BandwidthError, TextsAndDebugForms) {
  struct Case {
    BandwidthError error;
    std::string text;
    std::string debug;
  };
  const std::vector<Case> cases = {
      {{Kind::Disabled, {}}, "bandwidth management is disabled", "Disabled"},
      {{Kind::InvalidDifficulty, "bad"}, "invalid proof-of-work difficulty: bad", "InvalidDifficulty(\"bad\")"},
      {{Kind::Underworked, {}, 3, 4}, "proof-of-work is below bandwidth policy: claimed 3, required 4",
       "Underworked { claimed: 3, required: 4 }"},
      {{Kind::HashLengthBelowPolicy, {}, 16, 32},
       "proof-of-work hash length is below bandwidth policy: claimed 16, required 32",
       "HashLengthBelowPolicy { claimed: 16, required: 32 }"},
      {{Kind::InvalidIdentityPolicy, "x"}, "invalid identity bandwidth policy: x", "InvalidIdentityPolicy(\"x\")"},
      {{Kind::UnrepresentableIdentityExpiry, {}},
       "identity bandwidth policy expiry cannot be represented by the local clock", "UnrepresentableIdentityExpiry"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_string(c.error), c.text);
    EXPECT_EQ(debug_string(c.error), c.debug);
  }
}

TEST(BandwidthManager, DisabledWithDefaultSettings) {
  platform::ManualClock clock;
  clock.advance(std::chrono::seconds(42));
  const BandwidthManager manager = BandwidthManager::disabled(clock);
  EXPECT_FALSE(manager.enabled());
  EXPECT_EQ(manager.settings(), config::BandwidthConfig{});
  EXPECT_EQ(manager.settings().capacity_bytes_per_second, 125'000'000u);
  EXPECT_EQ(manager.settings().work_quantum_bytes, 16'384u);
  EXPECT_EQ(manager.state().created_at(), clock.now());
}

}  // namespace
}  // namespace relay_lib::bandwidth
