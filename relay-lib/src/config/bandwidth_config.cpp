#include "relay_lib/config/bandwidth_config.hpp"

#include <cmath>
#include <unordered_set>

#include "relay_lib/crypto/asym_crypt.hpp"
#include "relay_lib/config/unicode_text.hpp"

namespace relay_lib::config {

namespace {

bool is_valid_host_interface(std::string_view name) {
  return !name.empty() && name.size() < 256 && has_no_surrounding_white_space(name) &&
         !contains_control_character(name);
}

std::expected<void, ConfigError> bandwidth_config_error(ConfigError::Kind kind) {
  return std::unexpected(kind);
}

}  // namespace

std::expected<std::uint64_t, ConfigError> megabits_per_second_to_bytes_per_second(double megabits) {
  if (!std::isfinite(megabits) || megabits < 0.0) {
    return std::unexpected(ConfigError::Kind::RateNotFinite);
  }
  const double rounded = std::round(megabits * static_cast<double>(BYTES_PER_SECOND_PER_MEGABIT));
  if (rounded >= 18446744073709551616.0) return std::unexpected(ConfigError::Kind::RateTooLarge);
  if (megabits > 0.0 && rounded == 0.0) {
    return std::unexpected(ConfigError::Kind::RateBelowOneByte);
  }
  return static_cast<std::uint64_t>(rounded);
}

std::expected<BandwidthConfig, ConfigError> to_bandwidth_config(const BandwidthConfigInput& input) {
  std::uint64_t capacity = DEFAULT_CAPACITY_BYTES_PER_SECOND;
  if (input.capacity_bytes_per_second && input.capacity_mbit_per_second) {
    return std::unexpected(ConfigError::Kind::CapacityUnitConflict);
  }
  if (input.capacity_bytes_per_second) {
    capacity = *input.capacity_bytes_per_second;
  } else if (input.capacity_mbit_per_second) {
    const double megabits = std::visit([](auto value) { return static_cast<double>(value); },
                                       *input.capacity_mbit_per_second);
    auto converted = megabits_per_second_to_bytes_per_second(megabits);
    if (!converted) return std::unexpected(std::move(converted.error()));
    capacity = *converted;
  }
  BandwidthConfig config = input.settings;
  config.capacity_bytes_per_second = capacity;
  return config;
}

std::expected<void, ConfigError> BandwidthConfig::validate(
    std::span<const IdentityPriority> priorities) const {
  using crypto::AsymCrypt;
  if (identity_policy_path.empty() || contains_control_character(identity_policy_path)) {
    return bandwidth_config_error(ConfigError::Kind::IdentityPolicyPath);
  }
  if (administrator_identities.size() > MAX_ADMINISTRATOR_IDENTITIES) {
    return bandwidth_config_error(ConfigError::Kind::TooManyAdministrators);
  }
  std::unordered_set<std::string> administrators;
  administrators.reserve(administrator_identities.size());
  for (const std::string& identity : administrator_identities) {
    const auto key = AsymCrypt::verifying_key_from_string(identity);
    if (!key) return bandwidth_config_error(ConfigError::Kind::AdministratorKey);
    if (AsymCrypt::verifying_key_to_string(*key) != identity) {
      return bandwidth_config_error(ConfigError::Kind::AdministratorNotCanonical);
    }
    if (!administrators.insert(identity).second)
      return bandwidth_config_error(ConfigError::Kind::AdministratorDuplicate);
  }
  if (enabled && capacity_bytes_per_second == 0) {
    return bandwidth_config_error(ConfigError::Kind::ZeroCapacity);
  }
  if (host_capacity_percent < 1 || host_capacity_percent > 100) {
    return bandwidth_config_error(ConfigError::Kind::HostCapacityPercent);
  }
  if (host_interface && !is_valid_host_interface(*host_interface))
    return bandwidth_config_error(ConfigError::Kind::HostInterface);
  if (allocation_interval_milliseconds < 100 || allocation_interval_milliseconds > 60'000) {
    return bandwidth_config_error(ConfigError::Kind::AllocationInterval);
  }
  if (identity_state_ttl_seconds < 1 || identity_state_ttl_seconds > 86'400) {
    return bandwidth_config_error(ConfigError::Kind::IdentityStateTtl);
  }
  if (max_managed_identities < 1 || max_managed_identities > 65'536) {
    return bandwidth_config_error(ConfigError::Kind::MaxManagedIdentities);
  }
  if (enabled && capacity_bytes_per_second < max_managed_identities) {
    return bandwidth_config_error(ConfigError::Kind::CapacityPerIdentity);
  }
  if (default_priority < 1 || default_priority > 1'000'000) {
    return bandwidth_config_error(ConfigError::Kind::DefaultPriority);
  }
  if (work_quantum_bytes < 1'024 || work_quantum_bytes > 1'048'576) {
    return bandwidth_config_error(ConfigError::Kind::WorkQuantum);
  }
  std::unordered_set<std::string> prioritised;
  prioritised.reserve(priorities.size());
  for (const IdentityPriority& entry : priorities) {
    if (entry.priority < 1 || entry.priority > 1'000'000)
      return bandwidth_config_error(ConfigError::Kind::PriorityRange);
    if (!AsymCrypt::verifying_key_from_string(entry.identity)) {
      return bandwidth_config_error(ConfigError::Kind::PriorityIdentityKey);
    }
    if (!prioritised.insert(entry.identity).second)
      return bandwidth_config_error(ConfigError::Kind::PriorityDuplicate);
  }
  return {};
}

}  // namespace relay_lib::config
