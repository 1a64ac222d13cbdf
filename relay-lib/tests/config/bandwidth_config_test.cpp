#include "relay_lib/config/bandwidth_config.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "validation_outcome.hpp"

namespace relay_lib::config {
namespace {

constexpr std::string_view FINITE = "bandwidth rate must be finite and nonnegative Mbit/s";
constexpr std::string_view TOO_LARGE = "bandwidth rate exceeds the representable bytes/s limit";
constexpr std::string_view TOO_SMALL = "positive bandwidth rate must represent at least one byte/s";

TEST(BandwidthConversionTest, MegabitsToBytesPerSecond) {
  struct Case {
    double megabits;
    std::uint64_t bytes;
    std::string_view error;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {1, 125'000, ""},
      {1000, 125'000'000, ""},
      {0.000004, 1, ""},  // exactly 0.5 bytes/s: halves round away from zero
      {100.5, 12'562'500, ""},
      {0.0, 0, ""},
      {-0.0, 0, ""},
      {147573952589676.0, 18446744073709500416ULL, ""},  // just under 2^64
      {0.000003, 0, TOO_SMALL},
      {147573952589677.0, 0, TOO_LARGE},  // rounds to 2^64 or more
      {1.0e300, 0, TOO_LARGE},
      {-1, 0, FINITE},
      {-1.0e-300, 0, FINITE},
      {std::nan(""), 0, FINITE},
      {inf, 0, FINITE},
      {-inf, 0, FINITE},
  };
  for (const Case& c : cases) {
    const auto result = megabits_per_second_to_bytes_per_second(c.megabits);
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << c.megabits << ": " << to_string(result.error());
      EXPECT_EQ(*result, c.bytes) << c.megabits;
    } else {
      ASSERT_FALSE(result.has_value()) << c.megabits;
      EXPECT_EQ(to_string(result.error()), c.error) << c.megabits;
    }
  }
}

TEST(BandwidthConversionTest, TheTwoCapacityKeysBecomeOne) {
  BandwidthConfigInput input;
  EXPECT_EQ(to_bandwidth_config(input)->capacity_bytes_per_second, 125'000'000u);

  input.capacity_bytes_per_second = 0;  // taken as written
  EXPECT_EQ(to_bandwidth_config(input)->capacity_bytes_per_second, 0u);

  input.capacity_mbit_per_second = MegabitsPerSecondInput(std::uint64_t{100});
  EXPECT_EQ(to_string(to_bandwidth_config(input).error()),
            "bandwidth capacity must specify either bytes/s or Mbit/s");

  input.capacity_bytes_per_second.reset();
  EXPECT_EQ(to_bandwidth_config(input)->capacity_bytes_per_second, 12'500'000u);
  input.capacity_mbit_per_second = MegabitsPerSecondInput(-1.0);
  EXPECT_EQ(to_string(to_bandwidth_config(input).error()), FINITE);

  // Every other key is copied unchanged.
  input.capacity_mbit_per_second.reset();
  input.settings.enabled = true;
  input.settings.host_interface = "en0";
  input.settings.work_quantum_bytes = 4096;
  const BandwidthConfig converted = *to_bandwidth_config(input);
  EXPECT_TRUE(converted.enabled);
  EXPECT_EQ(converted.host_interface, "en0");
  EXPECT_EQ(converted.work_quantum_bytes, 4096u);
  EXPECT_EQ(converted.administrator_identities, default_admin_public_keys());
}

TEST(BandwidthValidationTest, DefaultsPass) {
  EXPECT_TRUE(BandwidthConfig{}.validate().has_value());
}

// A valid identity that is none of the built-in ones.
constexpr std::string_view OTHER_IDENTITY = "KCe1EtihErLUtdH2ZRfs-LtaZ_cJceZ8Aew77gd5Oyc";

TEST(BandwidthValidationTest, EachBoundHasItsText) {
  struct Case {
    std::string_view name;
    std::function<void(BandwidthConfig&)> change;
    std::string_view error;  // empty: passes
  };
  const std::string other(OTHER_IDENTITY);
  const Case cases[] = {
      {"empty policy path", [](auto& c) { c.identity_policy_path = ""; },
       "bandwidth.identity_policy_path must be a valid nonempty path"},
      {"C1 control in policy path", [](auto& c) { c.identity_policy_path = "a\u0085b"; },
       "bandwidth.identity_policy_path must be a valid nonempty path"},
      {"65 invalid administrators", [](auto& c) { c.administrator_identities.assign(65, "x"); },
       "bandwidth.administrator_identities exceeds 64 identities"},
      {"64 distinct administrators fail only on the first bad one",
       [](auto& c) { c.administrator_identities.assign(64, "x"); },
       "bandwidth administrator must be a valid Ed25519 public key"},
      {"padded administrator", [&](auto& c) { c.administrator_identities = {other + "="}; },
       "bandwidth administrator identity must be canonical"},
      {"spaced administrator", [&](auto& c) { c.administrator_identities = {" " + other}; },
       "bandwidth administrator identity must be canonical"},
      {"repeated administrator", [&](auto& c) { c.administrator_identities = {other, other}; },
       "bandwidth administrator identities must be unique"},
      {"no administrators", [](auto& c) { c.administrator_identities.clear(); }, ""},
      {"enabled with no capacity", [](auto& c) { c.enabled = true; c.capacity_bytes_per_second = 0; },
       "bandwidth.capacity_bytes_per_second must be greater than zero"},
      {"disabled with no capacity", [](auto& c) { c.capacity_bytes_per_second = 0; }, ""},
      {"host share 0", [](auto& c) { c.host_capacity_percent = 0; },
       "bandwidth.host_capacity_percent must be between 1 and 100"},
      {"host share 101", [](auto& c) { c.host_capacity_percent = 101; },
       "bandwidth.host_capacity_percent must be between 1 and 100"},
      {"plain interface", [](auto& c) { c.host_interface = "en0"; }, ""},
      {"interface with leading space", [](auto& c) { c.host_interface = " en0"; }, "bandwidth.host_interface is invalid"},
      {"interface with trailing no-break space", [](auto& c) { c.host_interface = "en0\u00A0"; },
       "bandwidth.host_interface is invalid"},
      {"empty interface", [](auto& c) { c.host_interface = ""; }, "bandwidth.host_interface is invalid"},
      {"255-byte interface", [](auto& c) { c.host_interface = std::string(255, 'e'); }, ""},
      {"256-byte interface", [](auto& c) { c.host_interface = std::string(256, 'e'); },
       "bandwidth.host_interface is invalid"},
      {"interface with a tab", [](auto& c) { c.host_interface = "en\t0"; }, "bandwidth.host_interface is invalid"},
      {"interval 99", [](auto& c) { c.allocation_interval_milliseconds = 99; },
       "bandwidth.allocation_interval_milliseconds must be between 100 and 60000"},
      {"interval 100", [](auto& c) { c.allocation_interval_milliseconds = 100; }, ""},
      {"interval 60000", [](auto& c) { c.allocation_interval_milliseconds = 60'000; }, ""},
      {"interval 60001", [](auto& c) { c.allocation_interval_milliseconds = 60'001; },
       "bandwidth.allocation_interval_milliseconds must be between 100 and 60000"},
      {"ttl 0", [](auto& c) { c.identity_state_ttl_seconds = 0; },
       "bandwidth.identity_state_ttl_seconds must be between 1 and 86400"},
      {"ttl 86401", [](auto& c) { c.identity_state_ttl_seconds = 86'401; },
       "bandwidth.identity_state_ttl_seconds must be between 1 and 86400"},
      {"no managed identities", [](auto& c) { c.max_managed_identities = 0; },
       "bandwidth.max_managed_identities must be between 1 and 65536"},
      {"65537 managed identities", [](auto& c) { c.max_managed_identities = 65'537; },
       "bandwidth.max_managed_identities must be between 1 and 65536"},
      {"capacity below one byte per identity", [](auto& c) { c.enabled = true; c.capacity_bytes_per_second = 65'535; },
       "bandwidth.capacity_bytes_per_second must allow at least one byte per managed identity"},
      {"capacity of one byte per identity", [](auto& c) { c.enabled = true; c.capacity_bytes_per_second = 65'536; }, ""},
      {"priority 0", [](auto& c) { c.default_priority = 0; }, "bandwidth.default_priority must be between 1 and 1000000"},
      {"priority 1000001", [](auto& c) { c.default_priority = 1'000'001; },
       "bandwidth.default_priority must be between 1 and 1000000"},
      {"quantum 1023", [](auto& c) { c.work_quantum_bytes = 1'023; },
       "bandwidth.work_quantum_bytes must be between 1024 and 1048576"},
      {"quantum 1048577", [](auto& c) { c.work_quantum_bytes = 1'048'577; },
       "bandwidth.work_quantum_bytes must be between 1024 and 1048576"},
      // The first failing check wins: the path comes before the capacity.
      {"two faults", [](auto& c) { c.identity_policy_path = ""; c.host_capacity_percent = 0; },
       "bandwidth.identity_policy_path must be a valid nonempty path"},
  };
  for (const Case& c : cases) {
    BandwidthConfig config;
    c.change(config);
    const auto result = config.validate();
    testing::expect_outcome(result, c.error, c.name);
  }
}

TEST(BandwidthValidationTest, IdentityPrioritiesAreCheckedLast) {
  const std::string other(OTHER_IDENTITY);
  struct Case {
    std::vector<IdentityPriority> priorities;
    std::string_view error;
  };
  const Case cases[] = {
      {{{other, 1}, {other + "=", 1'000'000}}, ""},  // compared as written, need not be canonical
      {{{other, 0}}, "bandwidth priority must be between 1 and 1000000"},
      {{{other, 1'000'001}}, "bandwidth priority must be between 1 and 1000000"},
      {{{"not a key", 5}}, "bandwidth priority identity must be a valid Ed25519 public key"},
      {{{other, 5}, {other, 6}}, "bandwidth priority identities must be unique"},
  };
  for (const Case& c : cases) {
    const auto result = BandwidthConfig{}.validate(c.priorities);
    testing::expect_outcome(result, c.error, c.error);
  }
  // A fault in the settings is reported before any priority is looked at.
  BandwidthConfig config;
  config.work_quantum_bytes = 0;
  const IdentityPriority bad{"not a key", 0};
  EXPECT_EQ(to_string(config.validate({&bad, 1}).error()),
            "bandwidth.work_quantum_bytes must be between 1024 and 1048576");
}

}  // namespace
}  // namespace relay_lib::config
