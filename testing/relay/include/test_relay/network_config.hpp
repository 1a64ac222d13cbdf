#pragma once
// The relay network configuration of tests and benchmarks.

#include <memory>

#include "relay_lib/config/network_config.hpp"
#include "relay_lib/pow/difficulty.hpp"

namespace test_relay {

// Both handshakes at the lowest express difficulty, the one the test relay asks and answers
// with: the command policy is valid and mining takes microseconds.
inline constexpr relay_lib::config::DifficultyConfig HANDSHAKE_DIFFICULTY{
    relay_lib::pow::PowMode::Express, 1, 8, 1, 1, 32, 0, 0};

// What tests and benchmarks give the engines, relay clients and circuit managers they build:
// those handshakes, circuit verification within 8 s and a scaling target of 125 MB/s; a test
// changes the values it is about.
std::shared_ptr<relay_lib::config::NetworkConfig> test_network_config();

}  // namespace test_relay
