// The Home host preflight on this machine's own code paths, against the test home network:
// the kernel's interfaces through the shared inventory, its change notices, and dnsmasq as
// the home resolver over real UDP and TCP.

#include "../home_mdns/mdns_home.hpp"
#include "home_lan/gtest.hpp"
#include "home_runtime/preflight/preflight.hpp"
#include "test_support/private_network.hpp"
#include "test_support/runtime.hpp"

namespace mesh_vpn::home_runtime::preflight {
namespace {

namespace rt = platform::runtime;

TEST(HomeHostPreflightLan, TheTestHomeNetworkAndItsResolverPassOverBothTransports) {
  TEST_NEEDS_PRIVATE_NETWORK();
  // The probe asks for example.com, which dnsmasq answers only as its own zone.
  HOME_LAN_START(lan, home_lan::HomeLanOptions{.zone = "example.com", .local_names = {}});
  userspace_gateway::home_mdns::testing::MdnsHome home;
  home.prepare(*lan);
  if (HasFatalFailure()) return;
  const auto machine = network::system_network(home.inventory());
  const auto status = telemetry::Telemetry::create(platform::system_clock());
  const auto prepared = test_support::run_current_thread(
      prepare_home_host(home.policy(), status, rt::CancellationToken(), *machine));
  ASSERT_TRUE(prepared) << to_string(prepared.error()) << "\n" << lan->server_logs();
  ASSERT_TRUE(*prepared);
  EXPECT_EQ((*prepared)->transport, home::HomeResolverTransport::UdpAndTcp);
  EXPECT_EQ((*prepared)->fallback_resolvers, std::vector{lan->resolver_ipv4()});
  EXPECT_EQ(status->snapshot().message, network::CHECKING_TEXT);
}

}  // namespace
}  // namespace mesh_vpn::home_runtime::preflight
