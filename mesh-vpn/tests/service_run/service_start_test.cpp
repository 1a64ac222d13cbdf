// The gateway run as the controller starts it: what it refuses before the service's own
// steps, and a cancellation before the Home host preflight, which ends the run cleanly.

#include "service/run/service_start.hpp"

#include <gtest/gtest.h>

#include "../home/home_fixtures.hpp"
#include "../home_runtime/runtime_fixtures.hpp"
#include "controller/service_seam.hpp"
#include "platform/clock.hpp"
#include "run_fixtures.hpp"
#include "test_support/runtime.hpp"

namespace mesh_vpn::service::run {
namespace {

namespace rt = platform::runtime;

TEST(GatewayServiceStart, RefusalsBeforeTheServiceStepsAndACancelledPreflightEndCleanly) {
  struct Case {
    const char* name;
    bool seeds_fail;
    bool home_network;
    bool kernel;
    bool cancelled;
    std::string outcome;
  };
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
    seams.seed_relays = [&c]() -> VpnResult<std::vector<std::string>> {
      if (c.seeds_fail) return std::unexpected(VpnError::config("seed relays are unreadable"));
      return std::vector<std::string>{"127.0.0.1:9"};
    };
    auto service = controller::gateway_service(
        [&attached](PreparedService, rt::CancellationToken, std::shared_ptr<telemetry::Telemetry>,
                    GatewayDevice) -> rt::Task<VpnResult<void>> {
          attached = true;
          co_return VpnResult<void>();
        },
        std::move(seams));
    const std::string outcome = test_support::run_current_thread([&]() -> rt::Task<std::string> {
      rt::CancellationToken token;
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

}  // namespace
}  // namespace mesh_vpn::service::run
