#pragma once
// Mesh pools for the tests that run them on the test relays.

#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mesh/pool.hpp"
#include "mesh_vpn/peer_access.hpp"
#include "platform/clock.hpp"
#include "platform/runtime/time.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "test_relay/network_config.hpp"
#include "test_relay/test_relay.hpp"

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

// One test relay and two pools on it, the host started before the client.
struct LivePools {
  std::unique_ptr<test_relay::TestRelay> relay;
  std::vector<std::string> seeds;
  MeshPool::Started host;
  MeshPool::Started client;
};

// Starts the relay and both pools; what failed otherwise. Telemetry is fresh unless given; the
// host's identity is fresh unless a key is given.
inline platform::runtime::Task<std::expected<LivePools, std::string>> start_live_pools(
    platform::runtime::CancellationToken service, std::shared_ptr<telemetry::Telemetry> host_telemetry = nullptr,
    std::shared_ptr<telemetry::Telemetry> client_telemetry = nullptr,
    std::shared_ptr<const relay_lib::crypto::SigningKey> host_key = nullptr) {
  auto relay = test_relay::TestRelay::start({});
  if (!relay) co_return std::unexpected("test relay: " + relay.error());
  std::vector<std::string> seeds = {veltra_proto::to_string((*relay)->address())};
  if (!host_telemetry) host_telemetry = telemetry::Telemetry::create(platform::system_clock());
  if (!client_telemetry) client_telemetry = telemetry::Telemetry::create(platform::system_clock());
  auto host_starting = MeshPool::start(live_pool_start(seeds, std::move(host_telemetry), service, std::move(host_key)));
  auto host = co_await std::move(host_starting);
  if (!host) co_return std::unexpected("host pool: " + to_string(host.error()));
  auto client_starting = MeshPool::start(live_pool_start(seeds, std::move(client_telemetry), service));
  auto client = co_await std::move(client_starting);
  if (!client) co_return std::unexpected("client pool: " + to_string(client.error()));
  co_return LivePools{std::move(*relay), std::move(seeds), std::move(*host), std::move(*client)};
}

}  // namespace mesh_vpn::mesh::testing
