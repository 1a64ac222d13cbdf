// The datagram road on its own: an exchange aborted while it waits lets its socket go and
// hands back nothing; exchanges of different queries run side by side, so a slow answer
// holds up no other.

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

TEST(HomeDnsDatagramExchange, ASlowAnswerHoldsUpNoOtherQuery) {
  TEST_NEEDS_PRIVATE_NETWORK();
  // The first query is answered a second late, the second at once.
  home_lan::ScriptedUdpResolver resolver(home_lan::bind_udp(testing::LOOPBACK_ANY_PORT),
                                         [](const WireBytes& query, std::size_t index) {
                                           const auto delay = index == 0 ? 1000ms : 0ms;
                                           return std::vector<ScriptedDatagram>{{answer_for(query), delay}};
                                         });
  testing::DevicePair pair;
  testing::DeviceBudget budget;
  pair.send_query(query_for(1, "nas.home.arpa"));
  pair.send_query(query_for(2, "media.home.arpa"));
  pair.end_input();
  const auto run =
      testing::run_proxy(pair, UpstreamConfig{{resolver.address()}, home::HomeResolverTransport::UdpOnly},
                         testing::live_authorization(), budget);
  EXPECT_EQ(testing::text_of(run.result), "ok");
  std::vector<std::uint16_t> order;
  for (const WireBytes& answer : pair.answers_until_closed()) order.push_back(testing::id_of(answer));
  EXPECT_EQ(order, (std::vector<std::uint16_t>{2, 1}));
  EXPECT_TRUE(budget.dns_idle());
}

}  // namespace
}  // namespace mesh_vpn::userspace_gateway::home_dns::tcp
