#pragma once
// Built-in defaults of the relay-network configuration. Each call returns a new value.

#include <set>
#include <string>
#include <vector>

namespace relay_lib::config {

// The built-in administrator identities, trust anchors of the relay network.
std::vector<std::string> default_admin_public_keys();
// The relays treated as high-latency when `routing.high_latency_relays` is absent.
std::set<std::string> default_high_latency_relays();
// Relative file name of the identity bandwidth policy store (a TOML file).
std::string default_identity_bandwidth_policy_path();

}  // namespace relay_lib::config
