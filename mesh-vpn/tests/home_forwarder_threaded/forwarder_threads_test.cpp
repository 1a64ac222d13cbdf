// Home forwarders on a multi-thread runtime: four leases send into their own stacks at once
// while one reader takes the shared egress, and one lease is retired while the others go on.

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "../gateway_egress/egress_fixtures.hpp"
#include "../home_forwarder/device_fixtures.hpp"
#include "../home_forwarder/forwarder_fixtures.hpp"
#include "home_lan/tcp_echo.hpp"
#include "home_lan/gtest.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/private_network.hpp"

namespace mesh_vpn::userspace_gateway::home_forwarder {
namespace {

namespace rt = platform::runtime;
using namespace home_forwarder::testing;
using platform::net::SocketAddr;

// The tests run a RegistryRig on a runtime with four worker threads and check that traffic stays
// with its lease and that no budget is left in use. In the UDP test, spawned send_rounds tasks
// send {index, round} payloads to an echo, while the test's own coroutine takes the replies from
// the shared egress and uses the first payload byte to find the lease each belongs to. The TCP
// test drives a device's streams through pumps that join its TUN descriptor to the registry. Both
// record the idle budget before leasing anything and compare again only after the registry has
// shut down.
rt::Task<bool> send_rounds(RegistryRig& rig, const ForwarderLease& lease, SocketAddr to, std::uint8_t index,
                           std::uint8_t rounds) {
  for (std::uint8_t round = 0; round < rounds; ++round) {
    const WireBytes payload{index, round};
    auto sent = co_await rig.send_udp(lease, RegistryRig::device(lease, 7000), to, payload);
    if (!sent) co_return false;
  }
  co_return true;
}

TEST(HomeForwarderThreads, LeasesSendAtOnceAndEachGetsOnlyItsOwnReplies) {
  TEST_NEEDS_PRIVATE_NETWORK();
  HOME_LAN_START(lan, home_lan::HomeLanOptions{.local_names = {}});
  auto echo = udp_egress_tests::home_echo(*lan, lan->lan_ipv4());
  ASSERT_TRUE(echo);
  constexpr std::uint8_t LEASES = 4;
  constexpr std::uint8_t ROUNDS = 16;
  auto runtime = rt::Runtime::multi_thread({.worker_threads = 4});
  runtime.block_on([&]() -> rt::Task<void> {
    RegistryRig rig;
    const auto idle = home_budget::testing::idle_usage(rig.budget);
    std::vector<ForwarderLease> leases;
    for (std::uint8_t i = 0; i < LEASES; ++i) {
      leases.push_back(rig.lease(strict_dns(lan->resolver_ipv4())));
      auto prepared = co_await rig.registry->prepare(leases.back());
      CO_ASSERT_TRUE(prepared.has_value());
    }
    std::vector<rt::JoinHandle<bool>> senders;
    for (std::uint8_t i = 0; i < LEASES; ++i) {
      // All leases are in the vector before the first task starts: send_rounds keeps a reference
      // to its element, which a later push_back could move.
      senders.push_back(rt::spawn(send_rounds(rig, leases[i], echo->address(), i, ROUNDS)));
    }
    std::map<std::uint8_t, std::set<std::uint8_t>> seen;
    // Exactly 4 * 16 = 64 replies are taken, so none is left in the egress to be mistaken for the
    // reply awaited after the retirement.
    for (int k = 0; k < LEASES * ROUNDS; ++k) {
      auto egress = co_await rig.receive();
      CO_ASSERT_TRUE(egress.has_value(), k);
      auto datagram = netstack_brastack::udp::ReadHalf::decode(egress->packet);
      CO_ASSERT_TRUE(datagram.has_value() && datagram->payload.size() == 2);
      const std::uint8_t index = datagram->payload[0];
      // The index comes from the wire, so it is checked before it selects an element of leases.
      CO_ASSERT_TRUE(index < LEASES);
      // The reply goes to the device of its own lease, with that lease's authorization.
      EXPECT_EQ(datagram->destination, RegistryRig::device(leases[index], 7000));
      EXPECT_TRUE(egress->authorization.same_authorization(RegistryRig::authorization(leases[index])));
      seen[index].insert(datagram->payload[1]);
    }
    for (auto& sender : senders) {
      auto joined = co_await std::move(sender);
      EXPECT_TRUE(joined.has_value() && *joined);
    }
    EXPECT_EQ(seen.size(), LEASES);
    // With 64 replies counted in total, a duplicate would leave some set short of its 16 rounds.
    for (const auto& [index, rounds] : seen) EXPECT_EQ(rounds.size(), ROUNDS);

    // Retiring one lease while the others keep sending leaves theirs untouched.
    auto retiring = rt::spawn(rig.registry->retire(leases[0].lease));
    // Round 16 is one past the 0 to 15 sent before, and the send may overlap the retirement still
    // running in its own task.
    const WireBytes last{1, ROUNDS};
    auto sent = co_await rig.send_udp(leases[1], RegistryRig::device(leases[1], 7000), echo->address(), last);
    EXPECT_TRUE(sent.has_value());
    auto retired = co_await std::move(retiring);
    // The outer result tells whether the task was joined, the inner one whether the retirement
    // itself succeeded.
    EXPECT_TRUE(retired.has_value() && retired->has_value());
    auto reply = co_await rig.receive();
    CO_ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->authorization.same_authorization(RegistryRig::authorization(leases[1])));
    auto shut = co_await rig.registry->shutdown();
    EXPECT_TRUE(shut.has_value());
    EXPECT_EQ(rig.budget.usage(), idle);
  }());
}

TEST(HomeForwarderThreads, TcpFlowsCopyBothWaysAcrossWorkers) {
  TEST_NEEDS_PRIVATE_NETWORK();
  HOME_LAN_START(lan, home_lan::HomeLanOptions{.local_names = {}});
  HOME_DEVICE_START(device, tun_fd);
  auto echo = home_lan::TcpEcho::start(*lan, {lan->lan_ipv4(), 0});
  ASSERT_TRUE(echo);
  constexpr std::size_t FLOWS = 8;
  auto runtime = rt::Runtime::multi_thread({.worker_threads = 4});
  runtime.block_on([&]() -> rt::Task<void> {
    RegistryRig rig;
    const auto idle = home_budget::testing::idle_usage(rig.budget);
    const ForwarderLease lease = rig.lease(strict_dns(lan->resolver_ipv4()));
    auto prepared = co_await rig.registry->prepare(lease);
    CO_ASSERT_TRUE(prepared.has_value());
    DevicePumps pumps;
    CO_ASSERT_TRUE(pumps.start(tun_fd, *rig.registry, RegistryRig::authorization(lease)));
    // The exchanges run off the runtime, so the workers stay free for the pumps and forwarders
    // that the exchanges wait on.
    auto whole = co_await off_runtime([&] { return concurrent_exchanges(*device, echo->address(), FLOWS, 1 << 20); });
    EXPECT_EQ(whole, FLOWS);
    // The pumps were started with a reference to the registry, so they stop before it shuts down.
    co_await pumps.stop();
    auto shut = co_await rig.registry->shutdown();
    EXPECT_TRUE(shut.has_value());
    EXPECT_EQ(rig.budget.usage(), idle);
  }());
  EXPECT_TRUE(echo->wait_all_closed(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace mesh_vpn::userspace_gateway::home_forwarder
