#pragma once
// The network configuration circuit tests and benchmarks start from: the tests' network
// configuration (express handshake difficulties, a valid command policy) with the given pool
// size and the routing settings of the built-in relay configuration.

#include <cstdint>
#include <memory>

#include "relay_lib/config/network_config.hpp"
#include "test_relay/network_config.hpp"

namespace relay_lib::circuit::testing {

inline std::shared_ptr<config::NetworkConfig> test_config(std::uint64_t max_circuits = 10) {
  auto config = test_relay::test_network_config();
  config->routing.max_circuits = max_circuits;
  config->routing.circuit_max_blocks = 100'000;
  config->routing.min_required_bps = 50'000.0;
  return config;
}

}  // namespace relay_lib::circuit::testing
