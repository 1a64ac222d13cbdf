// Two network engines, host and device, attached to one test relay over loopback QUIC:
// live-session packets both ways, from one identity's send to the other's live sink,
// through each engine's own receive path.

#include <gtest/gtest.h>

#include <algorithm>

#include "korvane_client_lib/network/peer_sessions/live_send.hpp"
#include "mesh.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/private_network.hpp"

namespace korvane_client_lib::network::mesh_testing {
namespace {

TEST(EngineLiveMeshTest, LivePacketsTravelBothWaysToTheSinks) {
  if (!test_support::PrivateNetwork::ready()) GTEST_SKIP() << "no private network namespace";
  with_two_members([](MeshWorld& world, MeshMember& host, MeshMember& device) -> rt::Task<void> {
    // Each learns from the relay where the other is attached.
    const std::string relay_identity = world.relay().identity();
    auto knows = [&](const MeshMember& member, const std::string& peer) {
      return member.engine->circuit_manager()->read_relay_graph(
          [&](const relay_lib::routing::flow_net::FlowNetwork& graph) {
            return graph.edge(peer, relay_identity) != nullptr;
          });
    };
    CO_ASSERT_TRUE(co_await eventually([&] { return knows(host, device.identity) && knows(device, host.identity); }));

    const std::vector<std::pair<MeshMember*, MeshMember*>> directions = {{&device, &host}, {&host, &device}};
    for (const auto& [from, to] : directions) {
      for (std::uint8_t i = 0; i < 3; ++i) {
        auto sending = send_live(*from, *to, std::vector<std::uint8_t>(200, i));
        auto sent = co_await std::move(sending);
        CO_ASSERT_TRUE(sent, sent.error().message());
      }
      CO_ASSERT_TRUE(co_await eventually([&] { return to->sink->size() == 3; }));
      // Each packet has a stream of its own, and streams may complete in any order.
      std::lock_guard guard(to->sink->lock);
      std::vector<std::vector<std::uint8_t>> payloads;
      for (const auto& delivered : to->sink->delivered) {
        payloads.push_back(delivered.payload);
        EXPECT_EQ(delivered.sender, from->identity);
        EXPECT_EQ(delivered.identity, to->identity);
      }
      std::sort(payloads.begin(), payloads.end());
      for (std::uint8_t i = 0; i < 3; ++i) EXPECT_EQ(payloads[i], std::vector<std::uint8_t>(200, i));
    }
  });
}

}  // namespace
}  // namespace korvane_client_lib::network::mesh_testing
