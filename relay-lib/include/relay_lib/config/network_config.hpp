#pragma once
// The relay-network configuration: one TOML document with one table per section, read
// with its defaults and then validated before anything uses it.

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "relay_lib/config/access_control_config.hpp"
#include "relay_lib/config/bandwidth_config.hpp"
#include "relay_lib/config/defaults.hpp"
#include "relay_lib/config/error.hpp"
#include "relay_lib/config/read_error.hpp"
#include "relay_lib/config/stats_config.hpp"
#include "relay_lib/pow/command_policy.hpp"
#include "relay_lib/pow/difficulty.hpp"

namespace relay_lib::config {

// A difficulty as the handshake tables write it; converts to a Difficulty field for field.
// Its bounds are checked when the command policy is built.
struct DifficultyConfig {
  pow::PowMode express = pow::PowMode::Normal;
  std::uint32_t t_cost = 0;
  std::uint32_t m_cost = 0;
  std::uint8_t p_cost = 0;
  std::uint8_t n_bits = 0;
  std::uint8_t hash_len_chars = 0;
  std::uint8_t compression_level = 0;
  std::uint8_t compression_type = 0;

  pow::Difficulty to_difficulty() const;
  friend bool operator==(const DifficultyConfig&, const DifficultyConfig&) = default;
};

struct DifficultyPresets {
  DifficultyConfig relay_handshake;
  DifficultyConfig client_handshake;
  // Per-command rules keyed by the command number as written; absent: no rules.
  std::optional<pow::CommandRuleTable> cmd_difficulty;
};

struct DHTConfig {
  std::uint64_t k = 0;
  std::uint64_t alpha = 0;
  std::uint64_t bucket_count = 0;
  std::uint64_t refresh_interval = 0;
  bool allow_discovery_by_other_relays = true;
  std::uint64_t store_cache_capacity_bytes = 10'485'760;
};

struct ScalingConfig {
  double target_bps = 0.0;
  double update_interval_seconds = 0.0;
};

struct QuicFlowControlConfig {
  std::uint32_t baseline_connection_receive_window_bytes = 2'202'009;
  std::uint32_t stream_receive_window_bytes = 8'388'608;
  std::uint32_t connection_receive_window_bytes = 16'777'216;
  // Budget for connections that get the high windows; absent: unlimited.
  std::optional<std::uint64_t> incremental_transport_credit_budget_bytes;
};

inline constexpr std::uint64_t QUIC_HIGH_SEND_WINDOW_BASELINE = 2'097'152;

struct QuicConfig {
  std::string bind_addr;
  std::optional<std::string> bind_addr_v6;
  std::uint64_t idle_timeout_ms = 0;
  std::uint64_t keep_alive_interval_ms = 0;
  bool hole_punching = false;
  bool ipv6 = true;
  std::uint64_t initial_window = 12'000;
  std::uint64_t send_window = 8'388'608;
  QuicFlowControlConfig flow_control;
  std::uint32_t max_connections = 4'096;
  std::uint32_t max_concurrent_uni_streams = 1'024;
  std::uint32_t max_concurrent_bidi_streams = 16;
  std::uint64_t max_block_size = 1'048'576;
  std::uint64_t recv_buffer_reserve = 512;
  std::uint64_t session_cache_capacity = 2'048;
  std::uint64_t max_concurrent_connections = 65'535;
  std::uint64_t gossip_seen_capacity = 10'000;
  std::uint64_t gossip_seen_ttl_secs = 1'800;
  std::uint64_t stream_read_timeout_secs = 30;

  // The QUIC bounds, in a fixed order; the first that fails.
  std::expected<void, ConfigError> validate() const;
};

struct RoutingConfig {
  std::uint64_t relay_ping_interval_seconds = 0;
  double capacity_weight = 0.0;
  double latency_weight = 0.0;
  double min_required_bps = 0.0;
  std::uint64_t circuit_max_blocks = 100'000;
  std::uint64_t verify_timeout_secs = 30;
  std::set<std::string> high_latency_relays = default_high_latency_relays();
  std::uint64_t first_ping_delay_seconds = 15;
  std::uint64_t maintenance_interval_seconds = 5;
  std::uint64_t max_circuits = 10;
};

struct SecurityConfig {
  bool skip_signing = false;
};

struct NetworkConfig {
  DifficultyPresets difficulty;
  DHTConfig dht;
  ScalingConfig scaling;
  QuicConfig quic;
  RoutingConfig routing;
  StatsConfig monitoring;
  SecurityConfig security;
  AccessControlConfig access_control;
  BandwidthConfig bandwidth;

  // Scaling, bandwidth, QUIC and the command policy, in that order; the first that fails.
  // Keeps nothing.
  std::expected<void, ConfigError> validate() const;
};

// Reads the document; a failure names the key by its section path and its place.
ReadResult<NetworkConfig> read_network_config(std::string_view text);

}  // namespace relay_lib::config
