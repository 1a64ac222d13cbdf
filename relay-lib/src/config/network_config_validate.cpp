#include <cmath>
#include <limits>

#include "relay_lib/config/network_config.hpp"

namespace relay_lib::config {

namespace {

std::unexpected<ConfigError> network_config_error(ConfigError error) {
  return std::unexpected(std::move(error));
}

bool is_positive_finite(double value) { return std::isfinite(value) && value > 0.0; }

}  // namespace

pow::Difficulty DifficultyConfig::to_difficulty() const {
  return pow::Difficulty{t_cost, m_cost, p_cost, n_bits, hash_len_chars, compression_level, compression_type, express};
}

std::expected<void, ConfigError> QuicConfig::validate() const {
  const QuicFlowControlConfig& windows = flow_control;
  if (windows.stream_receive_window_bytes == 0 || windows.baseline_connection_receive_window_bytes == 0 ||
      windows.connection_receive_window_bytes < windows.stream_receive_window_bytes ||
      windows.connection_receive_window_bytes < windows.baseline_connection_receive_window_bytes) {
    return network_config_error(ConfigError::Kind::QuicWindows);
  }
  if (max_concurrent_connections == 0) return network_config_error(ConfigError::Kind::QuicMaxConnections);
  constexpr std::uint32_t STREAM_LIMIT_OUT_OF_RANGE = std::numeric_limits<std::uint32_t>::max();
  if (max_concurrent_uni_streams == STREAM_LIMIT_OUT_OF_RANGE || max_concurrent_bidi_streams == STREAM_LIMIT_OUT_OF_RANGE) {
    return network_config_error(ConfigError::Kind::QuicStreamLimits);
  }
  if (idle_timeout_ms < 1 || idle_timeout_ms > std::numeric_limits<std::uint32_t>::max()) {
    return network_config_error(ConfigError::Kind::QuicIdleTimeout);
  }
  if (send_window == 0) return network_config_error(ConfigError::Kind::QuicSendWindow);
  if (max_block_size > windows.baseline_connection_receive_window_bytes ||
      max_block_size > windows.stream_receive_window_bytes) {
    return network_config_error(ConfigError::Kind::QuicMaxBlockSize);
  }
  // What one connection with the high windows takes beyond the baseline.
  const std::uint64_t send_increment =
      send_window > QUIC_HIGH_SEND_WINDOW_BASELINE ? send_window - QUIC_HIGH_SEND_WINDOW_BASELINE : 0;
  const std::uint64_t receive_increment = static_cast<std::uint64_t>(windows.connection_receive_window_bytes) -
                                          windows.baseline_connection_receive_window_bytes;
  std::uint64_t increment = 0;
  if (__builtin_add_overflow(send_increment, receive_increment, &increment)) {
    return network_config_error(ConfigError::Kind::QuicWindowIncrements);
  }
  if (increment > 0 && windows.incremental_transport_credit_budget_bytes &&
      *windows.incremental_transport_credit_budget_bytes < increment) {
    return network_config_error(ConfigError::Kind::QuicIncrementalBudget);
  }
  return {};
}

std::expected<void, ConfigError> NetworkConfig::validate() const {
  if (!is_positive_finite(scaling.target_bps)) return network_config_error(ConfigError::Kind::ScalingTarget);
  if (!is_positive_finite(scaling.update_interval_seconds)) {
    return network_config_error(ConfigError::Kind::ScalingInterval);
  }
  if (auto checked = bandwidth.validate(); !checked) return checked;
  if (auto checked = quic.validate(); !checked) return checked;
  // Built only as a check: the circuit manager builds the policy it keeps itself.
  auto policy = pow::CommandPowPolicy::create(difficulty.relay_handshake.to_difficulty(),
                                              difficulty.client_handshake.to_difficulty(),
                                              difficulty.cmd_difficulty.value_or(pow::CommandRuleTable{}));
  if (!policy)
    return network_config_error(
        ConfigError(ConfigError::Kind::CommandPolicy, pow::to_string(policy.error())));
  return {};
}

}  // namespace relay_lib::config
