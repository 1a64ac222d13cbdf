#include <cmath>
#include <limits>

#include "relay_lib/config/network_config.hpp"

namespace relay_lib::config {

namespace {

std::expected<void, std::string> network_config_error(std::string_view text) { return std::unexpected(std::string(text)); }

bool is_positive_finite(double value) { return std::isfinite(value) && value > 0.0; }

}  // namespace

pow::Difficulty DifficultyConfig::to_difficulty() const {
  return pow::Difficulty{t_cost, m_cost, p_cost, n_bits, hash_len_chars, compression_level, compression_type, express};
}

std::expected<void, std::string> QuicConfig::validate() const {
  const QuicFlowControlConfig& windows = flow_control;
  if (windows.stream_receive_window_bytes == 0 || windows.baseline_connection_receive_window_bytes == 0 ||
      windows.connection_receive_window_bytes < windows.stream_receive_window_bytes ||
      windows.connection_receive_window_bytes < windows.baseline_connection_receive_window_bytes) {
    return network_config_error(
        "quic.flow_control requires positive windows and a high connection window at least as large as the stream "
        "and baseline windows");
  }
  if (max_concurrent_connections == 0) return network_config_error("quic.max_concurrent_connections must be greater than zero");
  constexpr std::uint32_t STREAM_LIMIT_OUT_OF_RANGE = std::numeric_limits<std::uint32_t>::max();
  if (max_concurrent_uni_streams == STREAM_LIMIT_OUT_OF_RANGE || max_concurrent_bidi_streams == STREAM_LIMIT_OUT_OF_RANGE) {
    return network_config_error("quic concurrent stream limits exceed transport range");
  }
  if (idle_timeout_ms < 1 || idle_timeout_ms > std::numeric_limits<std::uint32_t>::max()) {
    return network_config_error("quic.idle_timeout_ms must fit a positive transport timeout");
  }
  if (send_window == 0) return network_config_error("quic.send_window must be positive");
  if (max_block_size > windows.baseline_connection_receive_window_bytes ||
      max_block_size > windows.stream_receive_window_bytes) {
    return network_config_error("quic.max_block_size must not exceed the configured baseline connection or stream receive window");
  }
  // What one connection with the high windows takes beyond the baseline.
  const std::uint64_t send_increment =
      send_window > QUIC_HIGH_SEND_WINDOW_BASELINE ? send_window - QUIC_HIGH_SEND_WINDOW_BASELINE : 0;
  const std::uint64_t receive_increment = static_cast<std::uint64_t>(windows.connection_receive_window_bytes) -
                                          windows.baseline_connection_receive_window_bytes;
  std::uint64_t increment = 0;
  if (__builtin_add_overflow(send_increment, receive_increment, &increment)) {
    return network_config_error("quic high send and receive window increments overflow");
  }
  if (increment > 0 && windows.incremental_transport_credit_budget_bytes &&
      *windows.incremental_transport_credit_budget_bytes < increment) {
    return network_config_error("quic.flow_control incremental budget must fund at least one high-credit connection");
  }
  return {};
}

std::expected<void, std::string> NetworkConfig::validate() const {
  if (!is_positive_finite(scaling.target_bps)) return network_config_error("scaling.target_bps must be finite and greater than zero");
  if (!is_positive_finite(scaling.update_interval_seconds)) {
    return network_config_error("scaling.update_interval_seconds must be finite and greater than zero");
  }
  if (auto checked = bandwidth.validate(); !checked) return checked;
  if (auto checked = quic.validate(); !checked) return checked;
  // Built only as a check: the circuit manager builds the policy it keeps itself.
  auto policy = pow::CommandPowPolicy::create(difficulty.relay_handshake.to_difficulty(),
                                              difficulty.client_handshake.to_difficulty(),
                                              difficulty.cmd_difficulty.value_or(pow::CommandRuleTable{}));
  if (!policy) return network_config_error(to_string(policy.error()));
  return {};
}

}  // namespace relay_lib::config
