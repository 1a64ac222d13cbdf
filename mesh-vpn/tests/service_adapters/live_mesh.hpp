#pragma once
// Two mesh pools on one test relay over loopback, as the end-to-end tests start them.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "mesh/pool.hpp"
#include "mesh_vpn/peer_access.hpp"
#include "platform/runtime/time.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "test_relay/network_config.hpp"

namespace mesh_vpn::service::adapters::testing {

namespace rt = platform::runtime;

// Generous: a loaded machine is slow, and these wait for events.
inline constexpr platform::Duration LIVE_LIMIT = std::chrono::seconds(90);

inline void live_relay_settings(relay_lib::config::NetworkConfig& config) {
  config.difficulty = test_relay::test_network_config()->difficulty;
  config.routing.maintenance_interval_seconds = 1;
  config.routing.first_ping_delay_seconds = 1;
  config.routing.relay_ping_interval_seconds = 0;
}

inline mesh::MeshPoolStart live_pool_start(std::vector<std::string> seeds, rt::CancellationToken cancellation) {
  mesh::MeshPoolStart start;
  start.seed_relays = std::move(seeds);
  start.identity_key = std::make_shared<const relay_lib::crypto::SigningKey>(
      relay_lib::crypto::AsymCrypt::generate_key_pair_signing().first);
  start.access = peer_access::access_controller(false, {});
  start.service_cancellation = std::move(cancellation);
  start.telemetry = telemetry::Telemetry::create(platform::system_clock());
  start.adjust_network_for_tests = live_relay_settings;
  return start;
}

// Packet data: the control lanes pass it by.
inline std::vector<std::uint8_t> live_packet_data() { return {0, 0, 0, 0, 'K', 'M', 'V', 'P', 'x'}; }

// Sends until the mesh has a verified circuit: the first sends fail closed while maintenance
// still plans and verifies it.
inline rt::Task<bool> until_routed(mesh::MeshPool& from, std::string to) {
  const platform::Instant end = rt::now() + LIVE_LIMIT;
  for (;;) {
    auto sending = from.send_routed(to, live_packet_data());
    auto sent = co_await std::move(sending);
    if (sent) co_return true;
    if (rt::now() >= end) co_return false;
    co_await rt::sleep(std::chrono::milliseconds(100));
  }
}

}  // namespace mesh_vpn::service::adapters::testing
