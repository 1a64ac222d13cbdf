// The gateway run as the controller starts it: what it refuses before the service's own
// steps, and a cancellation before the Home host preflight, which ends the run cleanly.

#include "service/run/service_start.hpp"

#include <gtest/gtest.h>

#include "../home/home_fixtures.hpp"
#include "../home_runtime/runtime_fixtures.hpp"
#include "../home_runtime/scripted_network.hpp"
#include "../mesh_pool_live/live_pools.hpp"
#include "controller/service_seam.hpp"
#include "mesh_vpn/home_setup/detection.hpp"
#include "platform/clock.hpp"
#include "platform/runtime/runtime.hpp"
#include "run_fixtures.hpp"
#include "test_relay/test_relay.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/private_network.hpp"
#include "test_support/runtime.hpp"
#include "test_support/temporary_folder.hpp"

namespace mesh_vpn::service::run {
namespace {

namespace rt = platform::runtime;

// Each case ends before the service callback is reached, so an empty status log and an unset
// attached flag are asserted for the refusals and for the cancelled run alike. The returned text
// is what tells the two kinds of ending apart.
TEST(GatewayServiceStart, RefusalsBeforeTheServiceStepsAndACancelledPreflightEndCleanly) {
  struct Case {
    const char* name;
    bool seeds_fail;
    bool home_network;
    bool kernel;
    bool cancelled;
    // The text "ran" stands for a successful result. A refusal is compared as the full to_string
    // of its error, including the "configuration error: " prefix where there is one.
    std::string outcome;
  };
  // Each refusal sets up a single obstacle: the unreadable seeds case still has a Home network,
  // and the kernel case has both seeds and a network. The message therefore identifies which check
  // stopped the run.
  const std::vector<Case> cases = {
      {"seed relays unreadable", true, true, false, false, "configuration error: seed relays are unreadable"},
      {"no Home network", false, false, false, false,
       "configuration error: " + std::string(home_runtime::NO_HOME_NETWORK_TEXT)},
      {"kernel forwarding", false, true, true, false,
       "kernel host forwarding is not available on this platform; select host_forwarding = \"userspace\""},
      {"cancelled before the preflight", false, true, false, true, "ran"},
  };
  for (const Case& c : cases) {
    home_runtime::testing::RuntimeRig rig(platform::system_clock());
    run_testing::StatusLog statuses(rig.status);
    config::AppConfig config = rig.config(std::nullopt);
    if (c.home_network) config.home_host = ::mesh_vpn::home::testing::host_policy();
    if (c.kernel) config.host_forwarding = config::HostForwarding::Kernel;
    bool attached = false;
    ServiceStartSeams seams;
    // The lambda holds a reference to the current case, which is enough because the run finishes
    // inside the same loop iteration.
    seams.seed_relays = [&c]() -> VpnResult<std::vector<std::string>> {
      if (c.seeds_fail) return std::unexpected(VpnError::config("seed relays are unreadable"));
      return std::vector<std::string>{"127.0.0.1:9"};
    };
    auto service = controller::gateway_service(
        [&attached](PreparedService, rt::CancellationToken, std::shared_ptr<telemetry::Telemetry>,
                    std::shared_ptr<userspace_gateway::UserSpaceGatewayDevice>) -> rt::Task<VpnResult<void>> {
          // The callback also returns success, so an outcome of "ran" could come from an attached
          // service. This flag is what proves the cancelled case stopped earlier.
          attached = true;
          co_return VpnResult<void>();
        },
        std::move(seams));
    const std::string outcome = test_support::run_current_thread([&]() -> rt::Task<std::string> {
      rt::CancellationToken token;
      // The token is cancelled before the service is called, so the result does not depend on how
      // far the run gets before a cancellation arrives.
      if (c.cancelled) token.cancel();
      auto running = service(controller::ServiceRun{config, token, rig.status, rig.runtime});
      auto ran = co_await std::move(running);
      co_return ran ? std::string("ran") : to_string(ran.error());
    });
    EXPECT_EQ(outcome, c.outcome) << c.name;
    EXPECT_TRUE(statuses.entries().empty()) << c.name << ": nothing of the service's own steps ran";
    EXPECT_FALSE(attached) << c.name;
  }
}

// The attached service's view of the admission: the Home fallback resolvers the run left.
rt::Task<VpnResult<void>> record_fallback_resolvers(std::vector<std::string>* resolvers,
                                                    PreparedService prepared) {
  auto admission = prepared.policy->gateway_admission();
  // Without an admission the list stays empty, which the caller sees as a mismatch with the
  // expected resolvers.
  if (admission) {
    auto reading = (*admission)->home().fallback_resolvers.read();
    auto stored = co_await std::move(reading);
    for (const auto& resolver : **stored) resolvers->push_back(platform::net::to_string(resolver));
  }
  // The pool is handed over with the prepared service, so it is shut down here before the
  // coroutine reports that the service has ended.
  auto stopping = prepared.mesh_pool->shutdown();
  co_await std::move(stopping);
  co_return VpnResult<void>();
}

// With a test relay and a scripted home network whose resolver is 192.168.1.1.
TEST(GatewayServiceStartLive,
     AfterThePreflightTheGatewayRunsWithTheConfiguredServersOrElseThePreflightsResolvers) {
  TEST_NEEDS_PRIVATE_NETWORK();
  struct Case {
    std::vector<platform::net::IpAddr> configured;
    std::vector<std::string> resolvers;
  };
  const std::vector<Case> cases = {
      {{}, {"192.168.1.1:53"}},
      {{platform::net::IpAddr::v4(192, 0, 2, 53)}, {"192.0.2.53:53"}},
  };
  for (const Case& c : cases) {
    home_runtime::testing::RuntimeRig rig(platform::system_clock());
    run_testing::StatusLog statuses(rig.status);
    test_support::TemporaryFolder folder("gateway-service-");
    const auto resolver_file = folder.path() / "resolv.conf";
    home_setup::testing::write_file(resolver_file, "nameserver 192.168.1.1\n");
    auto source = std::make_shared<home_setup::testing::FakeInterfaceSource>(
        std::vector<home_setup::SystemInterface>{home_setup::testing::wired("en0", {"192.168.1.10/24"})},
        resolver_file);
    config::AppConfig config = rig.config(std::nullopt);
    config.home_host = home_setup::detect_home_policy(*source, "Home", "en0",
                                                      home_setup::testing::addresses({"192.168.1.1"}), false)
                           .value();
    config.dns_servers = c.configured;
    std::vector<std::string> resolvers;
    auto runtime = rt::Runtime::multi_thread({});
    // The coroutine reads its captures through the lambda object. That temporary lives until the
    // whole block_on expression ends, so the references hold for the entire run.
    const std::string outcome = runtime.block_on([&]() -> rt::Task<std::string> {
      auto relay = test_relay::TestRelay::start({});
      // A gtest ASSERT contains a plain return, which a coroutine does not allow. The failure is
      // returned as text instead and shows up in the outcome comparison.
      if (!relay) co_return "test relay: " + relay.error();
      ServiceStartSeams seams;
      // The address is read from the started relay and captured by value, so the callback does not
      // depend on the relay variable.
      const std::string seed = veltra_proto::to_string((*relay)->address());
      seams.seed_relays = [seed]() -> VpnResult<std::vector<std::string>> {
        return std::vector<std::string>{seed};
      };
      seams.network = std::make_shared<home_runtime::preflight::testing::ScriptedNetwork>(source);
      seams.host = ServiceHost{.gateway = run_testing::fixed_host(),
                               .adjust_network_for_tests = mesh::testing::for_test_relays};
      auto service = controller::gateway_service(
          [&resolvers](PreparedService prepared, rt::CancellationToken, std::shared_ptr<telemetry::Telemetry>,
                       std::shared_ptr<userspace_gateway::UserSpaceGatewayDevice>) {
            // This lambda is not a coroutine itself. It passes the pointer and the prepared
            // service as arguments, so both live in the frame of the returned task and not in the
            // closure.
            return record_fallback_resolvers(&resolvers, std::move(prepared));
          },
          std::move(seams));
      auto running =
          service(controller::ServiceRun{config, rt::CancellationToken(), rig.status, rig.runtime});
      auto ran = co_await std::move(running);
      co_return ran ? std::string("ran") : to_string(ran.error());
    }());
    EXPECT_EQ(outcome, "ran");
    EXPECT_EQ(resolvers, c.resolvers);
    const auto entries = statuses.entries();
    // The size is asserted first because end() - 3 would be undefined on a shorter list. Comparing
    // just the tail leaves room for earlier statuses while requiring that nothing follows the host
    // start.
    ASSERT_GE(entries.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(entries.end() - 3, entries.end()),
              (std::vector<std::string>{"1 Loading identity", "1 Connecting to seed relays",
                                        "1 Starting VPN userspace host"}));
  }
}

}  // namespace
}  // namespace mesh_vpn::service::run
