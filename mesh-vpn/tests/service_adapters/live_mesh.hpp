#pragma once
// Circuits between two mesh pools on one test relay over loopback, as the end-to-end tests use
// them, and what a classic device sends.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <flatbuffers/flatbuffers.h>

#include "../mesh_pool_live/live_pools.hpp"
#include "mesh_vpn/schema/control_generated.h"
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

// What a classic device sends: the two default routes and no password.
inline std::vector<std::uint8_t> classic_connect_request() {
  flatbuffers::FlatBufferBuilder builder;
  const std::vector<flatbuffers::Offset<korvanemesh::vpn::Ipv4Route>> v4 = {
      korvanemesh::vpn::CreateIpv4Route(builder, 0, 0)};
  const std::vector<std::uint8_t> any_v6(16, 0);
  const std::vector<flatbuffers::Offset<korvanemesh::vpn::Ipv6Route>> v6 = {
      korvanemesh::vpn::CreateIpv6RouteDirect(builder, &any_v6, 0)};
  const auto root = korvanemesh::vpn::CreateControlMessageDirect(builder, 0, 0, &v4, nullptr, nullptr, nullptr, &v6);
  builder.Finish(root, "KMVC");
  return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

}  // namespace mesh_vpn::service::adapters::testing
