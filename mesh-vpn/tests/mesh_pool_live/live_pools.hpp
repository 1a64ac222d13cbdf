#pragma once
// Mesh pools for the tests that run them on the test relays.

#include <memory>
#include <string>
#include <vector>

#include "mesh/pool.hpp"
#include "mesh_vpn/peer_access.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "test_relay/network_config.hpp"

namespace mesh_vpn::mesh::testing {

// The test relays answer at the lowest handshake difficulty; maintenance runs every second.
inline void for_test_relays(relay_lib::config::NetworkConfig& config) {
  config.difficulty = test_relay::test_network_config()->difficulty;
  config.routing.maintenance_interval_seconds = 1;
  config.routing.first_ping_delay_seconds = 1;
  config.routing.relay_ping_interval_seconds = 0;
}

// A pool start on the test relays, with a fresh identity unless one is given.
inline MeshPoolStart live_pool_start(std::vector<std::string> seeds,
                                     std::shared_ptr<telemetry::Telemetry> telemetry,
                                     platform::runtime::CancellationToken cancellation,
                                     std::shared_ptr<const relay_lib::crypto::SigningKey> key = nullptr) {
  MeshPoolStart start;
  start.seed_relays = std::move(seeds);
  start.identity_key = key ? std::move(key)
                           : std::make_shared<const relay_lib::crypto::SigningKey>(
                                 relay_lib::crypto::AsymCrypt::generate_key_pair_signing().first);
  start.access = peer_access::access_controller(false, {});
  start.service_cancellation = std::move(cancellation);
  start.telemetry = std::move(telemetry);
  start.adjust_network_for_tests = for_test_relays;
  return start;
}

}  // namespace mesh_vpn::mesh::testing
