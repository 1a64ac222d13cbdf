// The flow driver on a stack of its own and a virtual clock: the place a flow takes at the
// gateway's TCP gate before its descriptor goes back at once when the gate asks for it while the
// flow still waits for the descriptor, so that the gate, which asks one holder at a time, waits
// for none; and a flow the host gives up for a limit of its own (no place or no descriptor within
// the wait, a silent side after the other's end) is reset and said at warn with its reason.

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "../../../tcpip-netstack/tests/support/device_peer.hpp"
#include "../../../tcpip-netstack/tests/support/run.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "test_support/captured_log.hpp"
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

// The host's end of a connection to a home that never says a word: a socket pair's, the home's
// end kept in `home`.
rt::Task<VpnResult<rt::AsyncFd>> silent_home(int& home) {
  int ends[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0) {
    co_return std::unexpected(VpnError::io(std::error_code(errno, std::system_category())));
  }
  home = ends[1];
  auto adopted = rt::AsyncFd::adopt(ends[0]);
  if (!adopted) co_return std::unexpected(VpnError::io(adopted.error()));
  co_return std::move(*adopted);
}

// What holds the flow up: another device holds the gate's every place, or every descriptor; else
// the home is silent after the device's end.
enum class Limit : std::uint8_t { Place, Descriptor, Linger };

struct GiveUpCase {
  const char* name;
  Limit limit;
  platform::Duration bound;  // how long the flow goes on before it is given up
  const char* line;
};

// Each flow ends at its bound with the device's connection reset.
TEST(GatewayFlowHold, AFlowTheHostGivesUpForALimitOfItsOwnIsSaidAtWarnWithItsReason) {
  const GiveUpCase cases[] = {
      {"no place at the gateway's TCP gate within the wait", Limit::Place, flow_driver::PLACE_WAIT,
       "device waited in vain for a place for its new flow; its connection is reset"},
      {"no descriptor within the wait", Limit::Descriptor, flow_driver::DESCRIPTOR_WAIT,
       "device waited in vain for a descriptor that other devices hold"},
      {"a home silent for the linger after the device's end", Limit::Linger, flow_driver::HOST_LINGER,
       "one side of a flow sent nothing for the linger after the other side's end; the flow ends"},
  };
  for (const GiveUpCase& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::CapturedLog log("mesh_vpn::userspace_gateway=warn");
    int home = -1;
    netstack_test::run_virtual([&]() -> rt::Task<void> {
      auto built = netstack_test::build_stack();
      auto runner = rt::spawn(std::move(*built.runner));
      netstack_test::DeviceConnection device{&built.stack.sink(), &built.stack.stream()};
      auto stream = co_await accepted(built, device);
      CO_ASSERT_TRUE(stream.has_value());
      const host_descriptors::DescriptorGate descriptors(1);
      const fair_share::Gate places(1, fair_share::GateOptions{});
      // Alone, the other device holds no more than its share, so nobody asks it for one.
      std::optional<fair_share::Permit> taken;
      if (c.limit == Limit::Descriptor) taken.emplace(std::move(*descriptors.account(HOLDER).try_take()));
      if (c.limit == Limit::Place) taken.emplace(std::move(*places.account(HOLDER).try_take()));
      const rt::CancellationToken cancel;
      const char* const target = "mesh_vpn::userspace_gateway";
      // The device's places are its share of the gate's, or one of its own.
      auto flows = c.limit == Limit::Place
                       ? std::make_shared<LeaseFlows>(places.account(DEVICE), descriptors.account(DEVICE), cancel,
                                                      target, DEVICE)
                       : std::make_shared<LeaseFlows>(1, descriptors.account(DEVICE), cancel, target, DEVICE);
      flow_driver::CopyGuard guard = [](rt::Task<VpnResult<void>> copying) { return copying; };
      const platform::Instant began = rt::now();
      auto driving = rt::spawn(flow_driver::drive(std::move(*stream), flows, silent_home(home), std::move(guard)));
      if (c.limit == Limit::Linger) co_await device.send_data("request", netstack_test::tcp::Control::Fin);
      auto driven = co_await rt::timeout(std::chrono::minutes(5), std::move(driving));
      CO_ASSERT_TRUE(driven && *driven, "the flow ended");
      EXPECT_FALSE(driven->value().has_value());
      EXPECT_GE(rt::now() - began, c.bound);
      std::optional<netstack_test::SegmentOut> segment;
      while (!segment || segment->repr.control != netstack_test::tcp::Control::Rst) {
        segment = co_await netstack_test::next_segment(built.stack.stream());
        CO_ASSERT_TRUE(segment.has_value(), "the device's connection is reset");
      }
    });
    if (home >= 0) ::close(home);
    const auto lines = log.lines();
    EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& line) {
      return line.starts_with("WARN ") && line.find(c.line) != std::string::npos && line.find("10.77.0.2") != std::string::npos;
    })) << c.line;
  }
}

}  // namespace
}  // namespace mesh_vpn::userspace_gateway::flow_hold_tests
