#pragma once
// Deployment data of the relay network's operator, kept in this one place: administrator
// identities, the high-latency relay, the telemetry host, the built-in relay-network and
// seed-relay documents and the built-in crawler and scanner deny addresses.
//
// The values are test data. The identities are public keys whose private halves were never
// kept; host names lie under example.net; deny addresses come only from the documentation
// ranges 198.51.100.0/24 and 203.0.113.0/24 (RFC 5737), so they never collide with addresses
// that tests use.

#include <span>
#include <string_view>

namespace relay_lib::config::operator_data {

// The three built-in administrator identities (43-character key texts).
std::span<const std::string_view> administrator_identities();
// A further operator identity that the built-in document lists as its third bandwidth
// administrator.
std::string_view operator_bandwidth_identity();
// Host name (17 characters, no port) of the relay that counts as high-latency by default.
std::string_view high_latency_relay_host();
// Host of the operator's telemetry service.
std::string_view telemetry_host();

// The built-in relay-network configuration document.
std::string_view builtin_network_document();
// The built-in seed-relay document ("seed_relays.toml"): five relays on port 8888.
std::string_view builtin_seed_relay_document();

// The 95 crawler and scanner addresses that every access controller denies.
std::span<const std::string_view> builtin_deny_addresses();

}  // namespace relay_lib::config::operator_data
