// The gateway device start: what it takes from memory and the upstream servers, the Home
// fallback resolvers it leaves in the admission, and its failures in their order.

#include "service/run/gateway_device.hpp"

#include <gtest/gtest.h>

#include "run_fixtures.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/private_network.hpp"
#include "test_support/runtime.hpp"
#include "userspace_gateway/tcp_capacity.hpp"

namespace mesh_vpn::service::run {
namespace {

namespace rt = platform::runtime;
using platform::net::IpAddr;
using platform::net::SocketAddr;

// The read has to be awaited, so this runs a runtime of its own. Both tests call it after the run
// that did the start has returned. The texts are copied out in the stored order while the read
// result is still held.
std::vector<std::string> stored_fallback_resolvers(admission::GatewayAdmission& admission) {
  return test_support::run_current_thread([&]() -> rt::Task<std::vector<std::string>> {
    std::vector<std::string> texts;
    auto reading = admission.home().fallback_resolvers.read();
    auto resolvers = co_await std::move(reading);
    for (const SocketAddr& resolver : **resolvers) texts.push_back(platform::net::to_string(resolver));
    co_return texts;
  });
}

TEST(GatewayDeviceStart, TheTcpCeilingFromMemorySetsTheStacksTcpQueueAndSocketLimit) {
  // Memory is given in multiples of the stack's own reservation for one flow, so the expected
  // ceilings hold if that reservation changes.
  const std::uint64_t flow = *userspace_gateway::tcp_flow_reservation_bytes();
  struct Case {
    std::uint64_t memory;
    // A quarter of the memory goes to flows: 4 * 100 * flow gives a ceiling of 100, while 4 *
    // 60'000 * flow would give 60'000 and is cut to 50'000. The queue follows the ceiling up to
    // 512. For the sockets, 100 / 16 is 6, so 16 is added and gives 116; 10'000 / 16 is 625 and
    // gives 10'625.
    std::size_t ceiling, queue, socket_limit;
  };
  // The socket limit: the ceiling, and max(16, ceiling / 16) beyond it for flows that wait for a place.
  for (const Case c : {Case{4 * 100 * flow, 100, 100, 116}, Case{4 * 10'000 * flow, 10'000, 512, 10'625},
                       Case{4 * 60'000 * flow, 50'000, 512, 53'125}}) {
    // Only the plan is made here, so the start needs neither an admission nor a token, and the
    // test needs no runtime.
    GatewayDeviceStart start{
        .dns_overrides = {IpAddr::v4(192, 0, 2, 53)}, .mtu = 1280, .host = run_testing::fixed_host(c.memory)};
    auto plan = plan_gateway_device(start);
    ASSERT_TRUE(plan.has_value()) << plan.error().text();
    EXPECT_EQ(plan->capacity.ceiling, c.ceiling) << c.memory;
    // The plan keeps the whole memory it was told of, not the share set aside for flows.
    EXPECT_EQ(plan->capacity.memory_bytes, c.memory);
    EXPECT_EQ(plan->stack.tcp_queue, c.queue) << c.memory;
    EXPECT_EQ(plan->stack.tcp_socket_limit, c.socket_limit) << c.memory;
    EXPECT_EQ(plan->stack.mtu, 1280) << "the configured MTU, not the stack's default";
  }
}

TEST(GatewayDeviceStart, TheOverridesBecomeTheFallbackResolversOnPort53InTheirOrder) {
  TEST_NEEDS_PRIVATE_NETWORK();
  const auto config = admission::fixtures::gateway_config();
  const auto admission = run_testing::admission_for(config);
  test_support::run_current_thread([&]() -> rt::Task<void> {
    rt::CancellationToken cancellation;
    GatewayDeviceStart start{
        .dns_overrides = {IpAddr::v4(192, 0, 2, 53), IpAddr::v6_groups({0x2001, 0xdb8, 0, 0, 0, 0, 0, 0x53})},
        .admission = admission,
        .cancellation = cancellation,
        .mtu = 1280,
        .host = run_testing::fixed_host(),
    };
    auto starting = start_gateway_device(std::move(start));
    auto started = co_await std::move(starting);
    CO_ASSERT_TRUE(started.has_value(), started.error().text());
    EXPECT_NE(started->device, nullptr);
    CO_ASSERT_TRUE(started->home_forwarders != nullptr);
    EXPECT_EQ(started->home_forwarders->mtu(), 1280);
    EXPECT_EQ(started->home_forwarders->size(), 0u);
    // The start holds a copy of this token, and a cancel is seen by the copies too, so this
    // reaches it before the task ends.
    cancellation.cancel();
  });
  // The overrides carry no port, so the 53 comes from the start; the IPv6 address gets brackets to
  // set the port apart.
  EXPECT_EQ(stored_fallback_resolvers(*admission),
            (std::vector<std::string>{"192.0.2.53:53", "[2001:db8::53]:53"}));
}

TEST(GatewayDeviceStart, FailuresComeInTheStartsOrderAndKeepTheResolversAlreadyStored) {
  TEST_NEEDS_PRIVATE_NETWORK();
  test_support::TemporaryFolder folder("gateway-start-");
  struct Case {
    const char* name;
    std::uint64_t memory;
    bool overrides;
    std::string error_prefix;
    std::vector<std::string> stored;
  };
  // Each row gets one step further than the row before. Zero bytes counts as unknown memory and
  // stops the start before the override is stored. With 64 MiB the memory is known and the
  // override is stored, and only then is Home forwarding refused, which is why that row alone
  // expects a resolver to remain.
  const std::vector<Case> cases = {
      {"memory unknown",
       0,
       true,
       "service state error: cannot determine available memory for userspace forwarding",
       {}},
      {"resolver file missing",
       run_testing::TEST_MEMORY_BYTES,
       false,
       "configuration error: cannot open system DNS configuration: ",
       {}},
      {"memory too small for Home forwarding",
       64ULL << 20,
       true,
       "service state error: Home forwarding capacity requires ",
       {"192.0.2.53:53"}},
  };
  for (const Case& c : cases) {
    const auto admission = run_testing::admission_for(admission::fixtures::gateway_config());
    const std::string error = test_support::run_current_thread([&]() -> rt::Task<std::string> {
      GatewayDeviceStart start{
          .admission = admission, .mtu = 1500, .host = run_testing::fixed_host(c.memory)};
      if (c.overrides) start.dns_overrides = {IpAddr::v4(192, 0, 2, 53)};
      // Nothing creates this file, so the row without overrides fails the same way on every
      // machine and the machine's own resolver settings are not read.
      start.host.resolv_conf = folder.path() / "absent-resolv.conf";
      auto starting = start_gateway_device(std::move(start));
      auto started = co_await std::move(starting);
      co_return started ? std::string("started") : to_string(started.error());
    });
    EXPECT_TRUE(error.starts_with(c.error_prefix)) << c.name << ": " << error;
    EXPECT_EQ(stored_fallback_resolvers(*admission), c.stored) << c.name;
  }
}

}  // namespace
}  // namespace mesh_vpn::service::run
