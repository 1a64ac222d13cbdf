// The service start: what it refuses before the mesh, the identity it loads and logs, and
// with a test relay, the pool brought up and shut down again on each later failure, or
// handed with the gateway device to the attached service.

#include "service/run/service_run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "../home/home_fixtures.hpp"
#include "../home_runtime/runtime_fixtures.hpp"
#include "../mesh_pool_live/live_pools.hpp"
#include "mesh/host_reporting/reporter.hpp"
#include "mesh_vpn/identity.hpp"
#include "platform/runtime/runtime.hpp"
#include "run_fixtures.hpp"
#include "test_relay/test_relay.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/private_network.hpp"
#include "test_support/runtime.hpp"

namespace mesh_vpn::service::run {
namespace {

namespace rt = platform::runtime;
using platform::net::IpAddr;

// What the attached service was handed.
struct AttachedRecord {
  bool called = false;
  std::string tunnel_ipv4;
  std::string tunnel_ipv6;
  bool gateway_policy = false;
  bool has_device = false;
  bool has_reporter = true;
  std::shared_ptr<home_runtime::HomeHostRuntime> home_runtime;
  std::string status_at_attach;
};

// Stands in for the worker set: records, then ends as the attached service does, by shutting
// the pool down.
rt::Task<VpnResult<void>> attached_stand_in(
    AttachedRecord* record, PreparedService prepared, std::shared_ptr<telemetry::Telemetry> telemetry,
    std::shared_ptr<userspace_gateway::UserSpaceGatewayDevice> device) {
  record->called = true;
  record->tunnel_ipv4 = platform::net::to_string(prepared.tunnel.ipv4);
  record->tunnel_ipv6 = platform::net::to_string(prepared.tunnel.ipv6);
  record->gateway_policy = prepared.policy && prepared.policy->mode() == config::VpnMode::Gateway &&
                           prepared.policy->gateway_admission().has_value();
  record->has_device = device != nullptr;
  record->has_reporter = prepared.host_reporter.has_value();
  record->home_runtime = prepared.home_runtime;
  record->status_at_attach = telemetry->snapshot().message;
  auto stopping = prepared.mesh_pool->shutdown();
  co_await std::move(stopping);
  co_return VpnResult<void>();
}

AttachedService recording(AttachedRecord* record) {
  return [record](PreparedService prepared, rt::CancellationToken,
                  std::shared_ptr<telemetry::Telemetry> telemetry,
                  std::shared_ptr<userspace_gateway::UserSpaceGatewayDevice> device) {
    return attached_stand_in(record, std::move(prepared), std::move(telemetry), std::move(device));
  };
}

GatewayServiceStart start_for(run_testing::GatewayRig& rig, std::vector<std::string> seeds,
                              rt::CancellationToken cancellation) {
  return GatewayServiceStart{
      .config = rig.config,
      .seed_relays = std::move(seeds),
      .dns_servers = {IpAddr::v4(192, 0, 2, 53)},
      .cancellation = std::move(cancellation),
      .telemetry = rig.telemetry,
      .admission = run_testing::admission_for(rig.config),
  };
}

std::size_t count_starting(const std::vector<std::string>& lines, std::string_view prefix) {
  return static_cast<std::size_t>(
      std::ranges::count_if(lines, [&](const std::string& line) { return line.starts_with(prefix); }));
}

// Without seed relays the pool refuses at once, so these runs end before any relay is dialled.
TEST(ServiceRun, RefusalsBeforeTheMeshAndTheIdentityTheyLoad) {
  struct Case {
    const char* name;
    config::VpnMode mode;
    std::uint16_t mtu;
    std::string error;
    std::vector<std::string> statuses;
    bool identity_logged;
  };
  const std::vector<Case> cases = {
      {"client role",
       config::VpnMode::Client,
       1500,
       "service state error: userspace gateway service requires VPN host mode",
       {},
       false},
      {"invalid configuration",
       config::VpnMode::Gateway,
       100,
       "configuration error: MTU must be ",
       {},
       false},
      {"valid gateway, no seed relay",
       config::VpnMode::Gateway,
       1500,
       "configuration error: VPN requires at least one configured seed relay",
       {"1 Loading identity", "1 Connecting to seed relays"},
       true},
  };
  for (const Case& c : cases) {
    test_support::CapturedLog log("off,mesh_vpn::service=info");
    run_testing::GatewayRig rig;
    rig.config.mode = c.mode;
    rig.config.mtu = c.mtu;
    AttachedRecord attached;
    const std::string error = test_support::run_current_thread([&]() -> rt::Task<std::string> {
      auto running = run_userspace_gateway_with_dns_and_admission(
          start_for(rig, {}, rt::CancellationToken()), recording(&attached),
          ServiceHost{.gateway = run_testing::fixed_host()});
      auto ran = co_await std::move(running);
      co_return ran ? std::string("ran") : to_string(ran.error());
    });
    EXPECT_TRUE(error.starts_with(c.error)) << c.name << ": " << error;
    EXPECT_EQ(rig.statuses.entries(), c.statuses) << c.name;
    EXPECT_FALSE(attached.called) << c.name;
    EXPECT_EQ(rig.telemetry->connected_relays.load(), 0u) << c.name;
    // The key file is created first, whatever follows.
    auto identity_text = identity::IdentityStore::public_key(rig.config.identity_path);
    ASSERT_TRUE(identity_text.has_value()) << c.name;
    const auto lines = log.lines();
    const std::string expected_line =
        "INFO mesh_vpn::service VPN identity ready identity=" + identity::identity_label(*identity_text);
    EXPECT_EQ(std::ranges::count(lines, expected_line), c.identity_logged ? 1 : 0) << c.name;
    EXPECT_EQ(rig.telemetry->snapshot().identity, c.identity_logged ? *identity_text : "") << c.name;
  }
}

TEST(ServiceRun, AnUnreadableKeyFileEndsTheRunBeforeAnyStatus) {
  run_testing::GatewayRig rig;
  std::filesystem::create_directories(rig.config.identity_path.parent_path());
  std::ofstream(rig.config.identity_path) << "short";
  const std::string error = test_support::run_current_thread([&]() -> rt::Task<std::string> {
    AttachedRecord attached;
    auto running = run_userspace_gateway_with_dns_and_admission(start_for(rig, {}, rt::CancellationToken()),
                                                                recording(&attached));
    auto ran = co_await std::move(running);
    co_return ran ? std::string("ran") : to_string(ran.error());
  });
  EXPECT_TRUE(error.starts_with("identity error")) << error;
  EXPECT_TRUE(rig.statuses.entries().empty());
}

// With a test relay: each run reaches the first relay, then ends in its own way; a pool
// shut down logs "VPN transport stopping" once.
TEST(ServiceRunLive, ThePoolComesUpAndIsShutDownOnEachLaterFailureOrHandedToTheAttachedService) {
  TEST_NEEDS_PRIVATE_NETWORK();
  struct Case {
    const char* name;
    bool kernel;
    std::uint64_t memory;
    std::string outcome;
    std::vector<std::string> statuses;
    bool attached;
    bool registration = false;
    bool home_runtime = false;
    bool reporting = true;  // the runtime has a transport to the maker's service
  };
  const std::vector<std::string> up = {"1 Loading identity", "1 Connecting to seed relays"};
  auto with_start = up;
  with_start.push_back("1 Starting VPN userspace host");
  const std::vector<Case> cases = {
      {"kernel forwarding", true, run_testing::TEST_MEMORY_BYTES,
       "kernel host forwarding is not available on this platform; select host_forwarding = \"userspace\"", up,
       false},
      {"gateway device fails", false, 0,
       "service state error: cannot determine available memory for userspace forwarding", with_start, false},
      {"attached service", false, run_testing::TEST_MEMORY_BYTES, "ran", with_start, true},
      {"registration without a Home host runtime", false, run_testing::TEST_MEMORY_BYTES, "ran", with_start,
       true, true, false},
      {"Home host runtime without a registration", false, run_testing::TEST_MEMORY_BYTES, "ran", with_start,
       true, false, true},
      {"Home host runtime with a registration", false, run_testing::TEST_MEMORY_BYTES, "ran", with_start,
       true, true, true},
      {"Home host runtime with a registration but no transport", false, run_testing::TEST_MEMORY_BYTES, "ran",
       with_start, true, true, true, false},
  };
  for (const Case& c : cases) {
    test_support::CapturedLog log("off,mesh_vpn::mesh=info,mesh_vpn::service=info");
    run_testing::GatewayRig rig;
    if (c.kernel) {
      rig.config.host_forwarding = config::HostForwarding::Kernel;
      rig.config.home_host = ::mesh_vpn::home::testing::host_policy();
    }
    if (c.registration)
      rig.config.vantorel = config::VantorelHostConfig{home_runtime::testing::HOST_ID, "Home Mac"};
    std::optional<home_runtime::testing::RuntimeRig> home_rig;
    if (c.home_runtime) {
      mesh::host_reporting::ReporterTransport reporting;
      if (c.reporting) reporting = mesh::host_reporting::HostReporter::production_transport().value();
      home_rig.emplace(platform::system_clock(), std::move(reporting));
    }
    AttachedRecord attached;
    auto runtime = rt::Runtime::multi_thread({});
    const std::string outcome = runtime.block_on([&]() -> rt::Task<std::string> {
      auto relay = test_relay::TestRelay::start({});
      if (!relay) co_return "test relay: " + relay.error();
      std::vector<std::string> seeds = {veltra_proto::to_string((*relay)->address())};
      ServiceHost host{.gateway = run_testing::fixed_host(c.memory),
                       .adjust_network_for_tests = mesh::testing::for_test_relays};
      GatewayServiceStart start = start_for(rig, std::move(seeds), rt::CancellationToken());
      if (home_rig) start.home_runtime = home_rig->runtime;
      auto running = run_userspace_gateway_with_dns_and_admission(std::move(start), recording(&attached),
                                                                  std::move(host));
      auto ran = co_await std::move(running);
      co_return ran ? std::string("ran") : to_string(ran.error());
    }());
    EXPECT_EQ(outcome, c.outcome) << c.name;
    EXPECT_EQ(rig.statuses.entries(), c.statuses) << c.name;
    const auto lines = log.lines();
    EXPECT_EQ(count_starting(lines, "INFO mesh_vpn::mesh first relay ready "), 1u) << c.name;
    EXPECT_EQ(count_starting(lines, "INFO mesh_vpn::mesh VPN transport stopping "), 1u) << c.name;
    EXPECT_EQ(attached.called, c.attached) << c.name;
    if (c.attached) {
      EXPECT_EQ(attached.tunnel_ipv4, "10.77.0.1");
      EXPECT_EQ(attached.tunnel_ipv6, "fd3a:51c8:92b4::1");
      EXPECT_TRUE(attached.gateway_policy);
      EXPECT_TRUE(attached.has_device);
      EXPECT_EQ(attached.has_reporter, c.registration && c.home_runtime && c.reporting) << c.name;
      EXPECT_EQ(attached.home_runtime, home_rig ? home_rig->runtime : nullptr) << c.name;
      EXPECT_EQ(attached.status_at_attach, "Starting VPN userspace host");
    }
  }
}

}  // namespace
}  // namespace mesh_vpn::service::run
