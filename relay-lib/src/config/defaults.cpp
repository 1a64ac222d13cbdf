#include "relay_lib/config/defaults.hpp"

#include "relay_lib/config/operator_data.hpp"

namespace relay_lib::config {

std::vector<std::string> default_admin_public_keys() {
  const auto keys = operator_data::administrator_identities();
  return {keys.begin(), keys.end()};
}

std::set<std::string> default_high_latency_relays() {
  return {std::string(operator_data::high_latency_relay_host())};
}

std::string default_identity_bandwidth_policy_path() { return "identity-bandwidth.toml"; }

}  // namespace relay_lib::config
