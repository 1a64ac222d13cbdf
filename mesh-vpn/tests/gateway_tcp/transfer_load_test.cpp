// The gateway's TCP egress under one device's everyday load, with the kernel's TCP as the
// device: 600 transfers of 8-64 KiB eight at a time, the home closing each, keep every
// socket of the stack taken (most in TIME-WAIT) while new connections come in; no connection
// is reset and every byte arrives.

#include <gtest/gtest.h>

#include "test_support/co_assert.hpp"
#include "test_support/runtime.hpp"
#include "tcp_fixtures.hpp"
#include "transfer_load.hpp"

namespace mesh_vpn::userspace_gateway::tcp_egress_tests {
namespace {

TEST(GatewayTcpLoad, EightTransfersAtATimeBesideNewConnectionsAreNeitherResetNorCutShort) {
  TCP_WORLD_START(world);
  auto server = transfer_load::start_server(*world.lan, {world.lan->lan_ipv4(), 0});
  ASSERT_TRUE(server);
  const auto transfers = transfer_load::mixed_transfers(400, 200, 8 << 10, 64 << 10);
  test_support::run_current_thread([&]() -> rt::Task<void> {
    TcpRig rig;
    // The gateway's own ceiling of 128 flows, and the stack's sockets beyond it.
    const bool started = co_await rig.start(world.tun, std::vector<IpAddr>(1, world.lan->lan_ipv4()));
    CO_ASSERT_TRUE(started);
    auto load = [to = server->address(), &transfers] { return transfer_load::run_transfers(to, transfers, 8); };
    const transfer_load::Outcome outcome = co_await in_device(*world.device, std::move(load));
    EXPECT_EQ(outcome.reset, 0u);
    EXPECT_EQ(outcome.others, std::vector<std::string>{});
    EXPECT_EQ(outcome.whole, transfers.size());
  });
}

}  // namespace
}  // namespace mesh_vpn::userspace_gateway::tcp_egress_tests
