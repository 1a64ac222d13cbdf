// One lease's supervisor and egress task: the end of any worker ends all four, a panicked
// worker is logged once, and the egress task passes only well-formed packets for the lease's
// own addresses while the authorization stays live. On the virtual clock.

#include "userspace_gateway/home_forwarder/stack.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "forwarder_fixtures.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/runtime.hpp"

namespace mesh_vpn::userspace_gateway::home_forwarder::stack {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using namespace home_forwarder::testing;
using platform::net::IpAddr;
using platform::net::SocketAddr;

// The only two destinations the egress task may let through. The rejected packets below go to
// addresses that differ from these in the last number alone, 3 instead of 2, so a check of the
// prefix would not be enough.
const IpAddr LEASE_V4 = IpAddr::v4(10, 77, 0, 2);
const IpAddr LEASE_V6 = IpAddr::v6_groups({0xfd3a, 0x51c8, 0x92b4, 0, 0, 0, 0, 2});
const SocketAddr HOME{IpAddr::v4(192, 168, 1, 10), 9};
const SocketAddr HOME_V6{IpAddr::v6_groups({0xfd00, 0, 0, 0, 0, 0, 0, 10}), 9};

// A worker that waits for the lease token and records that it stopped.
rt::Task<void> waiting_worker(rt::CancellationToken cancel, std::shared_ptr<int> stopped) {
  // Nothing else ends this wait, so the count can reach four only if the supervisor cancels the
  // token.
  co_await cancel.cancelled();
  ++*stopped;
}
rt::Task<void> ending_worker(std::shared_ptr<int> stopped, bool panic) {
  co_await rt::sleep(1s);
  // Counted before the throw, so a panicked worker adds to the total just as one that returns
  // does.
  ++*stopped;
  if (panic) throw std::runtime_error("worker fault");
}

TEST(HomeLeaseSupervisor, TheEndOfAnyWorkerEndsAllFourAndOnlyAPanicIsLogged) {
  for (const bool panic : {false, true}) {
    SCOPED_TRACE(panic);
    // One capture per round, so the panic of one round cannot count in the other.
    test_support::CapturedLog log("mesh_vpn::userspace_gateway::home_forwarder::stack=debug");
    test_support::run_on_virtual_clock([&]() -> rt::Task<void> {
      rt::CancellationToken cancel;
      auto stopped = std::make_shared<int>(0);
      std::vector<rt::Task<void>> workers;
      workers.push_back(waiting_worker(cancel, stopped));
      workers.push_back(waiting_worker(cancel, stopped));
      // Placed third, behind two workers that never end by themselves. A supervisor that awaited
      // its workers in order would hang on the first one.
      workers.push_back(ending_worker(stopped, panic));
      workers.push_back(waiting_worker(cancel, stopped));
      co_await supervise(std::move(workers), cancel);
      EXPECT_TRUE(cancel.is_cancelled());
      // Three waiting workers and the ending one. The count is complete when supervise() returns,
      // so it waits for the others after cancelling them.
      EXPECT_EQ(*stopped, 4);
    });
    std::size_t failures = 0;
    // Each matching line adds one, so a panic logged twice fails as surely as one not logged.
    for (const auto& line : log.lines()) failures += line.find("Home stack worker failed") != std::string::npos;
    EXPECT_EQ(failures, panic ? 1u : 0u);
  }
}

TEST(HomeLeaseEgress, OnlyWellFormedPacketsForTheLeaseLeaveUntilTheAuthorizationLapses) {
  test_support::CapturedLog log("mesh_vpn::userspace_gateway::home_forwarder::stack=debug");
  test_support::run_on_virtual_clock([&]() -> rt::Task<void> {
    auto authorization = live_authorization();
    rt::CancellationToken cancel;
    auto stack_channel = rt::mpsc::channel<netstack_brastack::stack::Packet>(16);
    auto egress_channel = rt::mpsc::channel<LeaseEgress>(16);
    // Builds a whole UDP packet, headers included, with a payload of the given number of bytes,
    // each 7.
    auto build = [](const SocketAddr& from, const SocketAddr& to, std::size_t size) {
      return *netstack_brastack::udp::WriteHalf::build(std::vector<std::uint8_t>(size, 7), from, to);
    };
    const auto to_v4 = build(HOME, {LEASE_V4, 5000}, 10);
    const auto to_v6 = build(HOME_V6, {LEASE_V6, 5000}, 10);
    // One byte shorter than its headers announce, while its addresses are still those of an
    // acceptable packet.
    auto truncated = to_v4;
    truncated.pop_back();
    const std::vector<netstack_brastack::stack::Packet> sent = {
        build(HOME, {IpAddr::v4(10, 77, 0, 3), 5000}, 10),  // another device
        build(HOME_V6, {IpAddr::v6_groups({0xfd3a, 0x51c8, 0x92b4, 0, 0, 0, 0, 3}), 5000}, 10),  // and its IPv6
        std::vector<std::uint8_t>(EGRESS_PACKET_MAX + 1, 0x45),  // too long to read
        truncated,                                                // fails parsing
        to_v4,
        to_v6,
    };
    // All six packets fit the channel's 16 places, so they can be queued before the task that
    // reads them exists.
    for (const auto& packet : sent) CO_ASSERT_TRUE(stack_channel.first.try_send(packet).has_value());
    auto task = rt::spawn(forward_stack_egress(netstack_brastack::stack::StackStream(std::move(stack_channel.second)),
                                               authorization, egress_channel.first, cancel, LEASE_V4, LEASE_V6, 1500));
    // The four unacceptable packets were queued ahead of these two. Getting exactly these, in
    // order, shows that a bad packet is dropped without ending the task or holding up the next
    // one.
    for (const auto& expected : {to_v4, to_v6}) {
      auto next = co_await rt::timeout(1s, egress_channel.second.recv());
      CO_ASSERT_TRUE(next.has_value() && next->has_value());
      EXPECT_EQ((*next)->packet, expected);
      EXPECT_TRUE((*next)->authorization.same_authorization(authorization));
    }
    auto nothing = co_await rt::timeout(1s, egress_channel.second.recv());
    EXPECT_FALSE(nothing.has_value());
    // A lapsed authorization ends the task silently; the lease token stays as it was.
    authorization.cancel();
    // The test still holds the sending end of the stack channel, so it is the lapsed
    // authorization, not the end of input, that lets this await finish.
    co_await std::move(task);
    EXPECT_FALSE(cancel.is_cancelled());
  });
  // A lapse is an ordinary end and must not be reported as a failure of the egress task.
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("Home stack egress stopped"), std::string::npos);
}

}  // namespace
}  // namespace mesh_vpn::userspace_gateway::home_forwarder::stack
