#include "mesh_vpn/seed_relays.hpp"

#include <algorithm>

#include "relay_lib/config/operator_data.hpp"
#include "relay_lib/config/unicode_text.hpp"

namespace mesh_vpn::seed_relays {

VpnResult<std::vector<std::string>> load_embedded_seed_relays() {
  auto config = relay_lib::config::read_seed_relay_config(relay_lib::config::operator_data::builtin_seed_relay_document());
  if (!config) {
    return std::unexpected(
        VpnError::config("cannot parse embedded seed_relays.toml: " + relay_lib::config::to_string(config.error())));
  }
  return validate_seed_relays(*config);
}

VpnResult<std::vector<std::string>> validate_seed_relays(const relay_lib::config::SeedRelayConfig& config) {
  std::vector<std::string> addresses;
  addresses.reserve(config.relay.size());
  for (const auto& relay : config.relay) addresses.push_back(relay.address);
  if (addresses.empty()) return std::unexpected(VpnError::config("seed_relays.toml must contain at least one relay"));
  for (auto at = addresses.begin(); at != addresses.end(); ++at) {
    if (relay_lib::config::trim_white_space(*at).empty() || at->find(':') == std::string::npos) {
      return std::unexpected(VpnError::config("invalid seed relay address: " + *at));
    }
    if (std::find(addresses.begin(), at, *at) != at) {
      return std::unexpected(VpnError::config("duplicate seed relay address: " + *at));
    }
  }
  return addresses;
}

}  // namespace mesh_vpn::seed_relays
