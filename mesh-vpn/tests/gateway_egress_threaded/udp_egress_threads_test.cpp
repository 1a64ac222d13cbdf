// The UDP egress on a multi-thread runtime: sessions, DNS tasks and the writer run on
// several workers while the dispatcher hands datagrams out.

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "../gateway_egress/egress_fixtures.hpp"
#include "home_lan/gtest.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/private_network.hpp"

namespace mesh_vpn::userspace_gateway::udp_egress_tests {

TEST(GatewayUdpEgressThreads, ManyFlowsOnAMultiThreadRuntimeEachGetTheirOwnReplies) {
  TEST_NEEDS_PRIVATE_NETWORK();
  HOME_LAN_START(lan, home_lan::HomeLanOptions{.local_names = {}});
  auto echo = home_echo(*lan, lan->lan_ipv4());
  ASSERT_TRUE(echo);
  constexpr std::uint16_t FLOWS = 32;
  constexpr std::uint8_t ROUNDS = 8;
  const std::vector<IpAddr> servers = {lan->lan_ipv4()};
  auto runtime = rt::Runtime::multi_thread({.worker_threads = 4});
  runtime.block_on([&]() -> rt::Task<void> {
    EgressRig rig;
    co_await rig.start(servers);
    // Every flow sends its rounds; the replies may interleave across flows but each flow's
    // payloads come back to its own port from the echo.
    for (std::uint8_t round = 0; round < ROUNDS; ++round) {
      for (std::uint16_t flow = 0; flow < FLOWS; ++flow) {
        WireBytes payload{static_cast<std::uint8_t>(flow), round};
        co_await rig.send(device(static_cast<std::uint16_t>(7000 + flow)), echo->address(), std::move(payload));
      }
    }
    std::map<std::uint16_t, std::set<std::uint8_t>> seen;
    for (int k = 0; k < FLOWS * ROUNDS; ++k) {
      auto reply = co_await rig.receive();
      CO_ASSERT_TRUE(reply.has_value(), k);
      CO_ASSERT_EQ(reply->payload.size(), 2u);
      EXPECT_EQ(reply->destination.port, 7000 + reply->payload[0]);
      EXPECT_EQ(reply->source, echo->address());
      seen[reply->destination.port].insert(reply->payload[1]);
    }
    EXPECT_EQ(seen.size(), FLOWS);
    for (const auto& [port, rounds] : seen) EXPECT_EQ(rounds.size(), ROUNDS) << port;
    // One host socket per flow.
    const auto senders = echo->senders();
    EXPECT_EQ(std::set<SocketAddr>(senders.begin(), senders.end()).size(), FLOWS);
  }());
}

}  // namespace mesh_vpn::userspace_gateway::udp_egress_tests
