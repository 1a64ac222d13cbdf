// The Home forwarder under one device's everyday load, with the kernel's TCP as the device:
// 600 transfers of 8-64 KiB eight at a time, the home closing each, keep every socket of
// the lease's stack taken (most in TIME-WAIT) while new connections come in; no connection is
// reset and every byte arrives.

#include <gtest/gtest.h>

#include "../gateway_tcp/transfer_load.hpp"
#include "device_fixtures.hpp"
#include "home_lan/gtest.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/runtime.hpp"

namespace mesh_vpn::userspace_gateway::home_forwarder {
namespace {

namespace rt = platform::runtime;
using namespace home_forwarder::testing;

TEST(HomeForwarderLoad, EightTransfersAtATimeBesideNewConnectionsAreNeitherResetNorCutShort) {
  TEST_NEEDS_PRIVATE_NETWORK();
  HOME_LAN_START(lan, home_lan::HomeLanOptions{.local_names = {}});
  HOME_DEVICE_START(device, tun_fd);
  auto server = transfer_load::start_server(*lan, {lan->lan_ipv4(), 0});
  ASSERT_TRUE(server);
  const auto transfers = transfer_load::mixed_transfers(400, 200, 8 << 10, 64 << 10);
  test_support::run_current_thread([&]() -> rt::Task<void> {
    RegistryRig rig;
    const ForwarderLease lease = rig.lease(strict_dns(lan->resolver_ipv4()));
    auto prepared = co_await rig.registry->prepare(lease);
    CO_ASSERT_TRUE(prepared.has_value());
    DevicePumps pumps;
    CO_ASSERT_TRUE(pumps.start(::dup(tun_fd), *rig.registry, RegistryRig::authorization(lease)));
    const transfer_load::Outcome outcome = co_await off_runtime([&] {
      return device->run([&] { return transfer_load::run_transfers(server->address(), transfers, 8); });
    });
    EXPECT_EQ(outcome.reset, 0u);
    EXPECT_EQ(outcome.others, std::vector<std::string>{});
    EXPECT_EQ(outcome.whole, transfers.size());
    co_await pumps.stop();
    auto shut = co_await rig.registry->shutdown();
    EXPECT_TRUE(shut.has_value());
  });
  ::close(tun_fd);
}

}  // namespace
}  // namespace mesh_vpn::userspace_gateway::home_forwarder
