#include "relay_lib/config/operator_data.hpp"

#include <array>

namespace relay_lib::config::operator_data {

namespace {

constexpr std::array<std::string_view, 3> ADMINISTRATORS = {
    "VzHBDP7_LNgteJq-lMQYTSdYdD7-NHXjiYOf12ZJLsA",
    "-McZQhYiNRie1YemXaLNKzOLBiZRcFiCQL_Wy-q9Iuk",
    "fxbvFd3spG2CgowP0PTu1ro5RuV01N2KxzYhyG6yvrI",
};

constexpr std::string_view OPERATOR_BANDWIDTH_IDENTITY = "HKaYtGg7wVOhnL_VTSq1rvTImIkSn84JzGhk1o3PQpI";
constexpr std::string_view HIGH_LATENCY_RELAY = "relay.example.net";
static_assert(HIGH_LATENCY_RELAY.size() == 17);
constexpr std::string_view TELEMETRY_HOST = "telemetry.mesh.example.net";

constexpr std::string_view NETWORK_DOCUMENT = R"toml(# KorvaneMesh Relay Configuration
# Built-in relay-network settings of the host. Every table below is read into the
# relay-network configuration and validated before the network engine starts.

[difficulty.relay_handshake]
t_cost = 1
m_cost = 8
p_cost = 1
n_bits = 8
hash_len_chars = 32
compression_level = 9
compression_type = 0

[difficulty.client_handshake]
t_cost = 1
m_cost = 8
p_cost = 1
n_bits = 16
hash_len_chars = 32
compression_level = 9
compression_type = 0

[difficulty.cmd_difficulty]
"22" = { Fixed = { t_cost = 1, m_cost = 8, p_cost = 1, n_bits = 16, hash_len_chars = 32, compression_level = 9, compression_type = 0 } }
"23" = "None"
"24" = { Fixed = { t_cost = 1, m_cost = 8, p_cost = 1, n_bits = 12, hash_len_chars = 32, compression_level = 9, compression_type = 0 } }

[dht]
k = 20
alpha = 3
bucket_count = 256
refresh_interval = 3600
allow_discovery_by_other_relays = true

[quic]
bind_addr = "0.0.0.0:8888"
# bind_addr_v6 = "[::]:8888"
hole_punching = true
ipv6 = true
idle_timeout_ms = 15000
keep_alive_interval_ms = 5000
initial_window = 14720
send_window = 16777216
max_connections = 4096

[quic.flow_control]
stream_receive_window_bytes = 8388608
connection_receive_window_bytes = 16777216

[scaling]
target_bps = 100000.0
update_interval_seconds = 60.0

[bandwidth]
administrator_identities = [
    "VzHBDP7_LNgteJq-lMQYTSdYdD7-NHXjiYOf12ZJLsA",
    "-McZQhYiNRie1YemXaLNKzOLBiZRcFiCQL_Wy-q9Iuk",
    "HKaYtGg7wVOhnL_VTSq1rvTImIkSn84JzGhk1o3PQpI",
]
identity_policy_path = "identity-bandwidth.toml"
enabled = true
constant_capacity = false
capacity_bytes_per_second = 125000000
host_capacity_percent = 90
allocation_interval_milliseconds = 1000
identity_state_ttl_seconds = 300
max_managed_identities = 65536
default_priority = 1
work_quantum_bytes = 16384

[routing]
relay_ping_interval_seconds = 300
capacity_weight = 0.7
latency_weight = 0.3
min_required_bps = 50000.0
circuit_max_blocks = 100000
verify_timeout_secs = 8

[monitoring]
enabled = true
host = "127.0.0.1"
port = 8008
json_metrics_only = true
autostart = false
metrics_whitelist = ["VzHBDP7_LNgteJq-lMQYTSdYdD7-NHXjiYOf12ZJLsA"]

# Resource labels of the export, when a deployment sets them:
# instance_id = "relay-1"
# site = "site-a"
# region = "region-a"
[monitoring.otlp]
enabled = true
endpoint = "https://telemetry.mesh.example.net/metrics"
logs_enabled = true
logs_endpoint = "https://telemetry.mesh.example.net/logs"
traces_enabled = true
traces_endpoint = "https://telemetry.mesh.example.net/traces"
trace_sample_ratio = 0.01
export_interval_seconds = 30
export_timeout_seconds = 5

[access_control]
ip_whitelist_enabled = false
ip_blacklist_enabled = true
pub_key_whitelist_enabled = false
pub_key_blacklist_enabled = true
# ip_whitelist = []
# ip_blacklist = []
# pub_key_whitelist = []
# pub_key_blacklist = []
)toml";

constexpr std::string_view SEED_RELAY_DOCUMENT = R"toml(# Seed relays of the relay network.
# Each [[relay]] table names one relay: `address` is "host:port" (required);
# `name` and `region` are optional labels that the engine does not use.

[[relay]]
address = "seed-1.mesh.example.net:8888"
name = "Seed 1"
region = "production"

[[relay]]
address = "seed-2.mesh.example.net:8888"
name = "Seed 2"
region = "production"

[[relay]]
address = "seed-3.mesh.example.net:8888"
name = "Seed 3"
region = "production"

[[relay]]
address = "seed-4.mesh.example.net:8888"
name = "Seed 4"
region = "production"

[[relay]]
address = "seed-5.mesh.example.net:8888"
name = "Seed 5"
region = "production"
)toml";

constexpr std::array<std::string_view, 95> DENY_ADDRESSES = {
    "198.51.100.10", "198.51.100.11", "198.51.100.12", "198.51.100.13", "198.51.100.14",
    "198.51.100.15", "198.51.100.16", "198.51.100.17", "198.51.100.18", "198.51.100.19",
    "198.51.100.20", "198.51.100.21", "198.51.100.22", "198.51.100.23", "198.51.100.24",
    "198.51.100.25", "198.51.100.26", "198.51.100.27", "198.51.100.28", "198.51.100.29",
    "198.51.100.30", "198.51.100.31", "198.51.100.32", "198.51.100.33", "198.51.100.34",
    "198.51.100.35", "198.51.100.36", "198.51.100.37", "198.51.100.38", "198.51.100.39",
    "198.51.100.40", "198.51.100.41", "198.51.100.42", "198.51.100.43", "198.51.100.44",
    "198.51.100.45", "198.51.100.46", "198.51.100.47", "198.51.100.48", "198.51.100.49",
    "198.51.100.50", "198.51.100.51", "198.51.100.52", "198.51.100.53", "198.51.100.54",
    "198.51.100.55", "198.51.100.56", "198.51.100.57", "203.0.113.20", "203.0.113.21",
    "203.0.113.22", "203.0.113.23", "203.0.113.24", "203.0.113.25", "203.0.113.26",
    "203.0.113.27", "203.0.113.28", "203.0.113.29", "203.0.113.30", "203.0.113.31",
    "203.0.113.32", "203.0.113.33", "203.0.113.34", "203.0.113.35", "203.0.113.36",
    "203.0.113.37", "203.0.113.38", "203.0.113.39", "203.0.113.40", "203.0.113.41",
    "203.0.113.42", "203.0.113.43", "203.0.113.44", "203.0.113.45", "203.0.113.46",
    "203.0.113.47", "203.0.113.48", "203.0.113.49", "203.0.113.50", "203.0.113.51",
    "203.0.113.52", "203.0.113.53", "203.0.113.54", "203.0.113.55", "203.0.113.56",
    "203.0.113.57", "203.0.113.58", "203.0.113.59", "203.0.113.60", "203.0.113.61",
    "203.0.113.62", "203.0.113.63", "203.0.113.64", "203.0.113.65", "203.0.113.66",
};

}  // namespace

std::span<const std::string_view> administrator_identities() { return ADMINISTRATORS; }
std::string_view operator_bandwidth_identity() { return OPERATOR_BANDWIDTH_IDENTITY; }
std::string_view high_latency_relay_host() { return HIGH_LATENCY_RELAY; }
std::string_view telemetry_host() { return TELEMETRY_HOST; }
std::string_view builtin_network_document() { return NETWORK_DOCUMENT; }
std::string_view builtin_seed_relay_document() { return SEED_RELAY_DOCUMENT; }
std::span<const std::string_view> builtin_deny_addresses() { return DENY_ADDRESSES; }

}  // namespace relay_lib::config::operator_data
