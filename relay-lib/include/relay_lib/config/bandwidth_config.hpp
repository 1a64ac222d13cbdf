#pragma once
// The `bandwidth` section of the relay-network configuration: the section as written
// (capacity in bytes/s or in Mbit/s), its conversion into one capacity, and the bounds
// that validation holds it to.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "relay_lib/config/defaults.hpp"
#include "relay_lib/config/error.hpp"

namespace relay_lib::config {

inline constexpr std::uint64_t BYTES_PER_SECOND_PER_MEGABIT = 125'000;
inline constexpr std::uint64_t DEFAULT_CAPACITY_BYTES_PER_SECOND = 125'000'000;  // 1,000 Mbit/s
inline constexpr std::size_t MAX_ADMINISTRATOR_IDENTITIES = 64;

// A rate in Mbit/s as written: a non-negative TOML integer, or any other number as a float.
using MegabitsPerSecondInput = std::variant<std::uint64_t, double>;


// One identity with its bandwidth priority.
struct IdentityPriority {
  std::string identity;
  std::uint32_t priority = 1;
};

// A value-initialised BandwidthConfig is the default: management off, 125,000,000 bytes/s.
struct BandwidthConfig {
  bool enabled = false;
  bool constant_capacity = false;
  std::uint64_t capacity_bytes_per_second = DEFAULT_CAPACITY_BYTES_PER_SECOND;
  std::uint8_t host_capacity_percent = 90;
  std::optional<std::string> host_interface;
  std::uint64_t allocation_interval_milliseconds = 1'000;
  std::uint64_t identity_state_ttl_seconds = 300;
  std::uint64_t max_managed_identities = 65'536;
  std::uint32_t default_priority = 1;
  std::uint32_t work_quantum_bytes = 16'384;
  std::vector<std::string> administrator_identities = default_admin_public_keys();
  std::string identity_policy_path = default_identity_bandwidth_policy_path();

  // The bounds, in a fixed order; the first that fails.
  std::expected<void, ConfigError> validate(std::span<const IdentityPriority> priorities = {}) const;

  friend bool operator==(const BandwidthConfig&, const BandwidthConfig&) = default;
};

// The section as written: the capacity in bytes/s or in Mbit/s (at most one of them), and
// every other key in `settings`, whose capacity the conversion sets.
struct BandwidthConfigInput {
  std::optional<std::uint64_t> capacity_bytes_per_second;
  std::optional<MegabitsPerSecondInput> capacity_mbit_per_second;
  BandwidthConfig settings;
};

// 1 Mbit/s = 125,000 bytes/s, rounded half away from zero.
std::expected<std::uint64_t, ConfigError> megabits_per_second_to_bytes_per_second(double megabits);

// The section as written into the settings: the two capacity keys become one.
std::expected<BandwidthConfig, ConfigError> to_bandwidth_config(const BandwidthConfigInput& input);

}  // namespace relay_lib::config
