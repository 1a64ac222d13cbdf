// The UDP exchange's one receive deadline, on real time (the datagrams come from a thread):
// a resolver that keeps sending datagrams that do not match cannot hold the exchange open
// past 5 seconds after the send. Its own test folder, since it waits those 5 seconds.

#include <gtest/gtest.h>

#include "../home_dns/fake_authorization.hpp"
#include "home_lan/dns_wire.hpp"
#include "home_lan/scripted_resolver.hpp"
#include "test_support/private_network.hpp"
#include "test_support/runtime.hpp"
#include "userspace_gateway/home_dns/udp.hpp"

namespace mesh_vpn::userspace_gateway::home_dns {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;

TEST(HomeDnsUdpReceiveWindow, NonMatchingDatagramsDoNotExtendTheDeadline) {
  TEST_NEEDS_PRIVATE_NETWORK();
  // 50 datagrams with another ID, one every 200 ms: 10 s in all.
  constexpr std::size_t STREAM = 50;
  const int fd = home_lan::bind_udp({platform::net::IpAddr::v4(127, 0, 0, 1), 0});
  ASSERT_GE(fd, 0);
  home_lan::ScriptedUdpResolver resolver(fd, [](const home_lan::WireBytes& query, std::size_t) {
    home_lan::WireBytes other = home_lan::reply_to(query);
    other[1] ^= 0x01;
    return std::vector<home_lan::ScriptedDatagram>(STREAM, {other, 200ms});
  });
  const testing::FakeAuthorization authorization(platform::Instant::max());
  const home_lan::WireBytes query = home_lan::wire_query(0x4444, "nas.home.arpa", 1);
  const auto result = test_support::run_current_thread([&]() -> rt::Task<VpnResult<std::optional<std::vector<std::uint8_t>>>> {
    auto exchange = query_udp(resolver.address(), query, authorization, {});
    co_return co_await std::move(exchange);
  });
  const std::size_t sent_by_then = resolver.sent();
  ASSERT_TRUE(result) << to_string(result.error());
  EXPECT_FALSE(*result);
  EXPECT_GT(sent_by_then, 0u);
  EXPECT_LT(sent_by_then, STREAM) << "the exchange waited for the whole stream";
}

}  // namespace
}  // namespace mesh_vpn::userspace_gateway::home_dns
