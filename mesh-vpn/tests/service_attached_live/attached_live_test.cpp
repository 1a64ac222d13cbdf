// The attached service on a real mesh: pools on a test relay over loopback QUIC and a real
// user-space gateway device. The role and the device are checked before any worker starts;
// a start that fails later aborts what it started; and a gateway runs its whole worker set,
// says so with the running status, and on cancellation ends with success after shutting its
// pool down.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../admission/admission_fixtures.hpp"
#include "../mesh_pool_live/live_pools.hpp"
#include "../service_attached/gateway_rig.hpp"
#include "mesh/pool.hpp"
#include "mesh_vpn/pairing/host.hpp"
#include "platform/clock.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "service/attached/run.hpp"
#include "service/policy.hpp"
#include "test_relay/test_relay.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/private_network.hpp"

namespace mesh_vpn::service::attached {
namespace attached_live_test {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

// Generous: these wait for events on a loaded machine.
constexpr platform::Duration ATTACHED_LIVE_LIMIT = 90s;

using attached::testing::GatewayRig;

std::shared_ptr<admission::GatewayAdmission> home_admission() {
  return admission::GatewayAdmission::assemble(admission::fixtures::gateway_config(), false,
                                               pairing::PairingHost::make(), admission::HomePasswordAccess::disabled());
}

std::string outcome_text(const VpnResult<void>& outcome) { return outcome ? "success" : to_string(outcome.error()); }

enum class Device { Present, Absent };

struct StartCase {
  const char* name;
  config::VpnMode mode;
  Device device;
  bool admission;             // the policy set has a gateway admission
  bool client_authorization;  // the policy set has a client Home authorization
  std::optional<std::string> gateway_identity;
  std::string expected;
};

TEST(AttachedServiceLive, ARoleThatDoesNotFitItsDeviceOrAMissingStartPartEndsTheRunWithItsPoolShutDown) {
  TEST_NEEDS_PRIVATE_NETWORK();
  const std::vector<StartCase> cases = {
      {"Home routes with a packet device", config::VpnMode::Gateway, Device::Present, true, true, std::nullopt,
       to_string(VpnError::config(std::string(HOME_ROUTES_TEXT)))},
      {"a gateway without a packet device", config::VpnMode::Gateway, Device::Absent, true, false, std::nullopt,
       to_string(VpnError::state(std::string(NO_DEVICE_TEXT)))},
      {"a gateway admission without a packet device", config::VpnMode::Client, Device::Absent, true, false,
       "gateway", to_string(missing_gateway_device())},
      {"a client without its gateway", config::VpnMode::Client, Device::Absent, false, false, std::nullopt,
       to_string(VpnError::config(std::string(NO_GATEWAY_IDENTITY_TEXT)))},
      {"a client without its Home authorization", config::VpnMode::Client, Device::Absent, false, false, "gateway",
       to_string(VpnError::state(std::string(NO_CLIENT_AUTHORIZATION_TEXT)))},
  };
  auto runtime = rt::Runtime::multi_thread({});
  runtime.block_on([&]() -> rt::Task<void> {
    auto relay = test_relay::TestRelay::start({});
    CO_ASSERT_TRUE(relay.has_value(), relay.error());
    const std::vector<std::string> seeds = {veltra_proto::to_string((*relay)->address())};
    for (const auto& row : cases) {
      rt::CancellationToken service;
      auto telemetry = telemetry::Telemetry::create(platform::system_clock());
      auto starting = mesh::MeshPool::start(mesh::testing::live_pool_start(seeds, telemetry, service));
      auto started = co_await std::move(starting);
      CO_ASSERT_TRUE(started.has_value(), row.name);
      auto& [pool, payloads] = *started;

      config::AppConfig config = admission::fixtures::gateway_config();
      config.mode = row.mode;
      config.gateway_identity = row.gateway_identity;
      const auto admission = row.admission ? home_admission() : nullptr;
      PolicySet policy = PolicySet::from_config(config, admission);
      if (row.client_authorization) {
        auto lease = admission::fixtures::home_lease("device", admission->address_pool(), 1, 0);
        CO_ASSERT_TRUE(lease.has_value());
        policy = policy.with_home_authorization(lease->authorization);
      }
      GatewayRig gateway;
      if (row.device == Device::Present) CO_ASSERT_TRUE(gateway.start(admission).has_value(), row.name);

      PreparedService prepared{.config = config,
                               .mesh_pool = pool,
                               .incoming = std::move(payloads),
                               .policy = std::make_shared<const PolicySet>(std::move(policy)),
                               .tunnel = {}};
      auto running = run_attached_service(std::move(prepared), service, telemetry, gateway.device);
      auto ended = co_await std::move(running);
      EXPECT_EQ(outcome_text(ended), row.expected) << row.name;
      EXPECT_TRUE(pool->cancellation().is_cancelled()) << row.name << ": the pool is shut down";
      EXPECT_NE(telemetry->snapshot().state, telemetry::StatusCode::Running) << row.name;
    }
  }());
}

TEST(AttachedServiceLive, AGatewayRunsItsWorkersReportsRunningAndEndsWithSuccessWhenCancelled) {
  TEST_NEEDS_PRIVATE_NETWORK();
  auto runtime = rt::Runtime::multi_thread({});
  runtime.block_on([&]() -> rt::Task<void> {
    rt::CancellationToken pools_token;
    auto host_telemetry = telemetry::Telemetry::create(platform::system_clock());
    auto starting = mesh::testing::start_live_pools(pools_token, host_telemetry);
    auto pools = co_await std::move(starting);
    CO_ASSERT_TRUE(pools.has_value(), pools.error());
    auto& [host, host_payloads] = pools->host;

    const auto admission = home_admission();
    GatewayRig gateway;
    CO_ASSERT_TRUE(gateway.start(admission).has_value());
    config::AppConfig config = admission::fixtures::gateway_config();
    PreparedService prepared{.config = config,
                             .mesh_pool = host,
                             .incoming = std::move(host_payloads),
                             .policy = std::make_shared<const PolicySet>(PolicySet::from_config(config, admission)),
                             .tunnel = {}};
    rt::CancellationToken service;
    auto serving = rt::spawn(run_attached_service(std::move(prepared), service, host_telemetry, gateway.device));

    const platform::Instant end = rt::now() + ATTACHED_LIVE_LIMIT;
    while (host_telemetry->snapshot().state != telemetry::StatusCode::Running) {
      CO_ASSERT_TRUE(rt::now() < end, "the running status never came");
      CO_ASSERT_TRUE(!serving.is_finished(), "the service ended before it ran");
      auto pausing = rt::sleep(10ms);
      co_await std::move(pausing);
    }
    EXPECT_EQ(host_telemetry->snapshot().message, HOST_RUNNING_TEXT);
    EXPECT_FALSE(host->cancellation().is_cancelled());

    service.cancel();
    auto ending = rt::timeout(ATTACHED_LIVE_LIMIT, std::move(serving));
    auto ended = co_await std::move(ending);
    CO_ASSERT_TRUE(ended.has_value(), "the service did not end after its cancellation");
    CO_ASSERT_TRUE(ended->has_value(), "the service task failed");
    EXPECT_EQ(outcome_text(**ended), "success");
    EXPECT_TRUE(host->cancellation().is_cancelled()) << "the pool is shut down";
    EXPECT_EQ(gateway.forwarders->size(), 0U);

    auto client_stopping = pools->client.first->shutdown();
    co_await std::move(client_stopping);
  }());
}

}  // namespace attached_live_test
}  // namespace mesh_vpn::service::attached
