#pragma once
// The relays the engine joins the mesh through: the built-in seed relay document
// ("seed_relays.toml"), checked each time the service starts. Not configurable.

#include <string>
#include <vector>

#include "mesh_vpn/error.hpp"
#include "relay_lib/config/seed_relay_config.hpp"

namespace mesh_vpn::seed_relays {

// The addresses of the built-in document, in document order.
VpnResult<std::vector<std::string>> load_embedded_seed_relays();

// The addresses as written: at least one, none blank or without a colon, none repeated
// (byte for byte). VpnError::Config with the first failure.
VpnResult<std::vector<std::string>> validate_seed_relays(const relay_lib::config::SeedRelayConfig& config);

}  // namespace mesh_vpn::seed_relays
