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

std::expected<void, std::string> bandwidth_config_error(std::string_view text) { return std::unexpected(std::string(text)); }

}  // namespace

std::expected<std::uint64_t, std::string> megabits_per_second_to_bytes_per_second(double megabits) {
  if (!std::isfinite(megabits) || megabits < 0.0) {
    return std::unexpected("bandwidth rate must be finite and nonnegative Mbit/s");
  }
  const double rounded = std::round(megabits * static_cast<double>(BYTES_PER_SECOND_PER_MEGABIT));
  if (rounded >= 18446744073709551616.0) return std::unexpected("bandwidth rate exceeds the representable bytes/s limit");
  if (megabits > 0.0 && rounded == 0.0) {
    return std::unexpected("positive bandwidth rate must represent at least one byte/s");
  }
  return static_cast<std::uint64_t>(rounded);
}

std::expected<BandwidthConfig, std::string> to_bandwidth_config(const BandwidthConfigInput& input) {
  std::uint64_t capacity = DEFAULT_CAPACITY_BYTES_PER_SECOND;
  if (input.capacity_bytes_per_second && input.capacity_mbit_per_second) {
    return std::unexpected("bandwidth capacity must specify either bytes/s or Mbit/s");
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

std::expected<void, std::string> BandwidthConfig::validate(std::span<const IdentityPriority> priorities) const {
  using crypto::AsymCrypt;
  if (identity_policy_path.empty() || contains_control_character(identity_policy_path)) {
    return bandwidth_config_error("bandwidth.identity_policy_path must be a valid nonempty path");
  }
  if (administrator_identities.size() > MAX_ADMINISTRATOR_IDENTITIES) {
    return bandwidth_config_error("bandwidth.administrator_identities exceeds 64 identities");
  }
  std::unordered_set<std::string> administrators;
  administrators.reserve(administrator_identities.size());
  for (const std::string& identity : administrator_identities) {
    const auto key = AsymCrypt::verifying_key_from_string(identity);
    if (!key) return bandwidth_config_error("bandwidth administrator must be a valid Ed25519 public key");
    if (AsymCrypt::verifying_key_to_string(*key) != identity) {
      return bandwidth_config_error("bandwidth administrator identity must be canonical");
    }
    if (!administrators.insert(identity).second) return bandwidth_config_error("bandwidth administrator identities must be unique");
  }
  if (enabled && capacity_bytes_per_second == 0) {
    return bandwidth_config_error("bandwidth.capacity_bytes_per_second must be greater than zero");
  }
  if (host_capacity_percent < 1 || host_capacity_percent > 100) {
    return bandwidth_config_error("bandwidth.host_capacity_percent must be between 1 and 100");
  }
  if (host_interface && !is_valid_host_interface(*host_interface)) return bandwidth_config_error("bandwidth.host_interface is invalid");
  if (allocation_interval_milliseconds < 100 || allocation_interval_milliseconds > 60'000) {
    return bandwidth_config_error("bandwidth.allocation_interval_milliseconds must be between 100 and 60000");
  }
  if (identity_state_ttl_seconds < 1 || identity_state_ttl_seconds > 86'400) {
    return bandwidth_config_error("bandwidth.identity_state_ttl_seconds must be between 1 and 86400");
  }
  if (max_managed_identities < 1 || max_managed_identities > 65'536) {
    return bandwidth_config_error("bandwidth.max_managed_identities must be between 1 and 65536");
  }
  if (enabled && capacity_bytes_per_second < max_managed_identities) {
    return bandwidth_config_error("bandwidth.capacity_bytes_per_second must allow at least one byte per managed identity");
  }
  if (default_priority < 1 || default_priority > 1'000'000) {
    return bandwidth_config_error("bandwidth.default_priority must be between 1 and 1000000");
  }
  if (work_quantum_bytes < 1'024 || work_quantum_bytes > 1'048'576) {
    return bandwidth_config_error("bandwidth.work_quantum_bytes must be between 1024 and 1048576");
  }
  std::unordered_set<std::string> prioritised;
  prioritised.reserve(priorities.size());
  for (const IdentityPriority& entry : priorities) {
    if (entry.priority < 1 || entry.priority > 1'000'000) return bandwidth_config_error("bandwidth priority must be between 1 and 1000000");
    if (!AsymCrypt::verifying_key_from_string(entry.identity)) {
      return bandwidth_config_error("bandwidth priority identity must be a valid Ed25519 public key");
    }
    if (!prioritised.insert(entry.identity).second) return bandwidth_config_error("bandwidth priority identities must be unique");
  }
  return {};
}

}  // namespace relay_lib::config
