// The datagram road on its own: an exchange aborted while it waits lets its socket go and
// hands back nothing.

#include "userspace_gateway/home_dns/tcp/datagram.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "home_lan/scripted_resolver.hpp"
#include "platform/runtime/join_set.hpp"
#include "tcp_fixtures.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/private_network.hpp"

namespace mesh_vpn::userspace_gateway::home_dns::tcp {
namespace {

using home_lan::ScriptedDatagram;
using home_lan::WireBytes;
using testing::answer_for;
using testing::query_for;
using namespace std::chrono_literals;
namespace rt = platform::runtime;

std::size_t descriptors_open() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

TEST(HomeDnsDatagramExchange, AnAbortedExchangeLetsItsSocketGoAndGivesNothing) {
  TEST_NEEDS_PRIVATE_NETWORK();
  home_lan::ScriptedUdpResolver silent(
      home_lan::bind_udp(testing::LOOPBACK_ANY_PORT),
      [](const WireBytes&, std::size_t) { return std::vector<ScriptedDatagram>{}; });
  const auto authorization = testing::live_authorization();
  const auto query = std::make_shared<const std::vector<std::uint8_t>>(query_for(1, "nas.home.arpa"));
  test_support::run_current_thread([&]() -> rt::Task<void> {
    const std::size_t before = descriptors_open();
    rt::JoinSet<DatagramOutcome> exchanges;
    const auto key = *correlation_key(*query, false);
    auto exchanging = datagram_exchange(silent.address(), query, 7, key, authorization, {});
    rt::AbortHandle abort = exchanges.spawn(std::move(exchanging));
    auto asked = rt::spawn_blocking([&] { return silent.wait_for_queries(1, testing::EVENT_BOUND); });
    CO_ASSERT_TRUE((co_await std::move(asked)).value_or(false));
    EXPECT_EQ(descriptors_open(), before + 1);  // the exchange's socket
    abort.abort();
    auto joining = exchanges.join_next();
    auto joined = co_await std::move(joining);
    CO_ASSERT_TRUE(joined.has_value());
    EXPECT_FALSE(joined->has_value());  // aborted: no identifier, key or result
    EXPECT_EQ(descriptors_open(), before);
  });
}

}  // namespace
}  // namespace mesh_vpn::userspace_gateway::home_dns::tcp
