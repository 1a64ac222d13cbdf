/*
 * Builds a fresh configuration on each call, giving relay and client handshakes the same
 * difficulty so that neither role needs separate handling.
 */
#include "test_relay/network_config.hpp"

namespace test_relay {

std::shared_ptr<relay_lib::config::NetworkConfig> test_network_config() {
  auto config = std::make_shared<relay_lib::config::NetworkConfig>();
  config->difficulty.relay_handshake = HANDSHAKE_DIFFICULTY;
  config->difficulty.client_handshake = HANDSHAKE_DIFFICULTY;
  config->routing.verify_timeout_secs = 8;
  config->scaling.target_bps = 125'000'000.0;
  return config;
}

}  // namespace test_relay
