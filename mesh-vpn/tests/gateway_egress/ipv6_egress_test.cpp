// The IPv6 egress flag: the real probe against the routes of the test's own namespace, and
// the monitor's schedule and change events on the virtual clock.

#include "userspace_gateway/ipv6_egress.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "home_lan/gtest.hpp"
#include "platform/runtime/time.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/private_network.hpp"
#include "test_support/runtime.hpp"

namespace mesh_vpn::userspace_gateway::ipv6_egress_tests {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

// What the scripted probe reports, and how often it was asked.
std::atomic<bool> scripted_route{false};
std::atomic<int> scripted_probes{0};
bool scripted_probe() {
  scripted_probes.fetch_add(1);
  return scripted_route.load();
}

TEST(GatewayIpv6Egress, TheProbeFollowsTheHostsIpv6Routes) {
  TEST_NEEDS_PRIVATE_NETWORK();
  // Only loopback: no route to a global address.
  EXPECT_FALSE(dns::ipv6_egress_available());
  HOME_LAN_START(lan, home_lan::HomeLanOptions{.local_names = {}});
  EXPECT_FALSE(dns::ipv6_egress_available());  // a home prefix alone is no way out
  ASSERT_EQ(std::system("/usr/sbin/ip -6 route add default via fd77:77::2 dev en0"), 0);
  EXPECT_TRUE(dns::ipv6_egress_available());
}

TEST(GatewayIpv6Egress, TheMonitorProbesEveryTenSecondsAndLogsOnlyChanges) {
  test_support::CapturedLog log("mesh_vpn::userspace_gateway=info");
  scripted_route = false;
  scripted_probes = 0;
  test_support::run_on_virtual_clock([]() -> rt::Task<void> {
    rt::CancellationToken gateway;
    const auto flag = spawn_ipv6_egress_monitor(gateway, scripted_probe);
    EXPECT_FALSE(flag->load());
    EXPECT_EQ(scripted_probes.load(), 1);
    // Nothing more before the first period has passed.
    co_await rt::sleep(9s);
    EXPECT_EQ(scripted_probes.load(), 1);
    // The route comes up: the next tick notices it.
    scripted_route = true;
    co_await rt::sleep(2s);
    EXPECT_EQ(scripted_probes.load(), 2);
    EXPECT_TRUE(flag->load());
    // The same state for a minute: probes, but no event.
    co_await rt::sleep(60s);
    EXPECT_EQ(scripted_probes.load(), 8);
    scripted_route = false;
    co_await rt::sleep(10s);
    EXPECT_FALSE(flag->load());
    gateway.cancel();
    co_await rt::sleep(60s);
    EXPECT_EQ(scripted_probes.load(), 9);  // the monitor ended with the gateway
    EXPECT_FALSE(flag->load());
  });
  const std::vector<std::string> expected = {
      "INFO mesh_vpn::userspace_gateway gateway IPv6 egress detected available=false",
      "INFO mesh_vpn::userspace_gateway gateway IPv6 egress changed available=true",
      "INFO mesh_vpn::userspace_gateway gateway IPv6 egress changed available=false",
  };
  EXPECT_EQ(log.lines(), expected);
}

}  // namespace mesh_vpn::userspace_gateway::ipv6_egress_tests
