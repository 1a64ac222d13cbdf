// The gateway device on a multi-thread runtime: the pumps, the stack's runner, the TCP
// flows and the UDP egress run on several workers while the kernel opens many connections
// and asks names at once.

#include <gtest/gtest.h>

#include "../gateway_tcp/device_fixtures.hpp"
#include "home_lan/gtest.hpp"
#include "home_lan/tcp_echo.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/private_network.hpp"

namespace mesh_vpn::userspace_gateway::device_tests {

TEST(GatewayDeviceThreads, ConcurrentFlowsAndQueriesOnAMultiThreadRuntime) {
  TEST_NEEDS_PRIVATE_NETWORK();
  HOME_LAN_START(lan, home_lan::HomeLanOptions{.local_names = {}});
  auto echo = home_lan::TcpEcho::start(*lan, {lan->lan_ipv4(), 0});
  ASSERT_TRUE(echo);
  auto device_namespace = DeviceNamespace::create();
  ASSERT_TRUE(device_namespace);
  const int tun_fd = device_namespace->open_device();
  if (tun_fd < 0) GTEST_SKIP() << "the machine gives no TUN device";
  const SocketAddr echo_address = echo->address();
  constexpr int FLOWS = 32;
  auto runtime = rt::Runtime::multi_thread({.worker_threads = 4});
  runtime.block_on([&]() -> rt::Task<void> {
    DeviceRig rig;
    std::vector<IpAddr> servers(1, lan->lan_ipv4());
    auto started = co_await rig.start(std::move(servers));
    CO_ASSERT_TRUE(started.has_value(), started.error().text());
    auto adopted = rt::AsyncFd::adopt(tun_fd);
    CO_ASSERT_TRUE(adopted.has_value());
    rt::AsyncFd tun = std::move(*adopted);
    auto inbound = rt::spawn(pump_into_device(&tun, rig.device.get()));
    auto outbound = rt::spawn(pump_out_of_device(rig.device.get(), &tun));
    auto traffic = [echo_address] {
      std::vector<std::thread> clients;
      std::atomic<int> exact{0};
      for (int i = 0; i < FLOWS; ++i) {
        clients.emplace_back([&, i] {
          if (i % 4 == 0) {  // a DNS question to the virtual resolver now and then
            const WireBytes query = home_lan::wire_query(static_cast<std::uint16_t>(i), "media.home.arpa", 1);
            home_lan::WireHeader header;
            const auto answer = kernel_udp_exchange({IpAddr::v4(10, 77, 0, 1), 53}, query);
            if (answer && home_lan::read_wire_header(*answer, header) && header.id == i && header.ancount == 1) {
              exact.fetch_add(1);
            }
            return;
          }
          const auto bytes = tcp_egress_tests::pattern(512 << 10, static_cast<std::uint64_t>(i));
          const auto exchange =
              tcp_egress_tests::kernel_exchange(tcp_egress_tests::kernel_connect(echo_address), bytes);
          if (exchange.received == bytes) exact.fetch_add(1);
        });
      }
      for (auto& client : clients) client.join();
      return exact.load();
    };
    const int exact = co_await tcp_egress_tests::in_device(*device_namespace, std::move(traffic));
    EXPECT_EQ(exact, FLOWS);
    // A pump may be in the middle of a write on another worker: the TUN goes only once
    // both have ended.
    inbound.abort();
    outbound.abort();
    (void)co_await inbound;
    (void)co_await outbound;
  }());
  EXPECT_TRUE(echo->wait_all_closed(10s));
}

}  // namespace mesh_vpn::userspace_gateway::device_tests
