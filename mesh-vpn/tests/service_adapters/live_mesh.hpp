#pragma once
// Circuits between two mesh pools on one test relay over loopback, as the end-to-end tests use them.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "../mesh_pool_live/live_pools.hpp"
#include "mesh/pool.hpp"
#include "platform/runtime/time.hpp"

namespace mesh_vpn::service::adapters::testing {

namespace rt = platform::runtime;

// Generous: a loaded machine is slow, and these wait for events.
inline constexpr platform::Duration LIVE_LIMIT = std::chrono::seconds(90);

using mesh::testing::LivePools;
using mesh::testing::start_live_pools;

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
