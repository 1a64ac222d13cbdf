#pragma once
// The network configuration circuit tests and benchmarks start from: express handshake
// difficulties (a valid command policy), the given pool size, and the routing settings of
// the built-in relay configuration.

#include <cstdint>
#include <memory>

#include "relay_lib/config/network_config.hpp"

namespace relay_lib::circuit::testing {

inline config::DifficultyConfig express_config() {
  config::DifficultyConfig d;
  d.express = pow::PowMode::Express;
  d.t_cost = 1;
  d.m_cost = 8;
  d.p_cost = 1;
  d.n_bits = 1;
  d.hash_len_chars = 32;
  return d;
}

inline std::shared_ptr<config::NetworkConfig> test_config(std::uint64_t max_circuits = 10) {
  auto config = std::make_shared<config::NetworkConfig>();
  config->difficulty.relay_handshake = express_config();
  config->difficulty.client_handshake = express_config();
  config->routing.max_circuits = max_circuits;
  config->routing.circuit_max_blocks = 100'000;
  config->routing.min_required_bps = 50'000.0;
  config->routing.verify_timeout_secs = 8;
  return config;
}

}  // namespace relay_lib::circuit::testing
