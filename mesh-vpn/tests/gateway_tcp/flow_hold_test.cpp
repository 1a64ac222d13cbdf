// The flow driver on a stack of its own and a virtual clock: the place a flow takes at the
// gateway's TCP gate before its descriptor goes back at once when the gate asks for it while the
// flow still waits for the descriptor, so that the gate, which asks one holder at a time, waits
// for none.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "../../../tcpip-netstack/tests/support/device_peer.hpp"
#include "../../../tcpip-netstack/tests/support/run.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "test_support/co_assert.hpp"
#include "userspace_gateway/fair_share.hpp"
#include "userspace_gateway/flow_driver.hpp"
#include "userspace_gateway/host_descriptors.hpp"
#include "userspace_gateway/lease_flows.hpp"

namespace mesh_vpn::userspace_gateway::flow_hold_tests {
namespace {

namespace rt = platform::runtime;
using platform::net::IpAddr;

const IpAddr DEVICE = IpAddr::v4(10, 77, 0, 2);
const IpAddr HOLDER = IpAddr::v4(10, 77, 0, 3);
const IpAddr WAITER = IpAddr::v4(10, 77, 0, 4);

// The stack's side of a connection the device (`device`, through the stack's pipe) opens.
rt::Task<std::optional<netstack_brastack::tcp::TcpStream>> accepted(netstack_brastack::stack::BuiltStack& built,
                                                                    netstack_test::DeviceConnection& device) {
  if (!co_await device.open()) co_return std::nullopt;
  auto stream = co_await built.listener->accept();
  if (!stream) co_return std::nullopt;
  co_return std::move(*stream);
}

TEST(GatewayFlowHold, AFlowWaitingForADescriptorGivesBackAtOnceThePlaceItHoldsWhenAsked) {
  netstack_test::run_virtual([]() -> rt::Task<void> {
    auto built = netstack_test::build_stack();
    auto runner = rt::spawn(std::move(*built.runner));
    netstack_test::DeviceConnection device{&built.stack.sink(), &built.stack.stream()};
    auto stream = co_await accepted(built, device);
    CO_ASSERT_TRUE(stream.has_value());
    const fair_share::Gate places(2, fair_share::GateOptions{});
    const host_descriptors::DescriptorGate descriptors(2);
    // Another device holds every descriptor and is slow to give one back: the flow waits.
    const host_descriptors::DescriptorAccount holder = descriptors.account(HOLDER);
    auto first = holder.try_take();
    auto second = holder.try_take();
    CO_ASSERT_TRUE(first && second);
    const rt::CancellationToken cancel;
    LeaseFlows flows(places.account(DEVICE), descriptors.account(DEVICE), cancel, "test", DEVICE);
    // The device holds a place besides its flow's, so it is over its share once another waits.
    auto own = flows.shared_places->try_take();
    CO_ASSERT_TRUE(own.has_value());
    auto holding = rt::spawn(flow_driver::hold_host_side(*stream, flows));
    co_await rt::yield_now();
    // A device waiting for a place has the device's newest asked back: the waiting flow's.
    const fair_share::Account waiter = places.account(WAITER);
    const platform::Instant asked = rt::now();
    auto served = co_await rt::timeout(std::chrono::seconds(60), waiter.take());
    CO_ASSERT_TRUE(served && *served);
    // At once: the virtual clock never moved on meanwhile.
    EXPECT_EQ(std::chrono::duration<double>(rt::now() - asked).count(), 0.0) << "seconds the waiter waited";
    auto held = co_await std::move(holding);
    CO_ASSERT_TRUE(held.has_value());
    EXPECT_FALSE(held->has_value());
  });
}

}  // namespace
}  // namespace mesh_vpn::userspace_gateway::flow_hold_tests
