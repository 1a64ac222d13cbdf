// The DNS-over-TCP deadlines that real sockets must wait out: a resolver that does not
// answer a query within its 5 s loses its connection and every query on it, and the next
// query opens a new one; a reader admitted to read gives up after 10 s without a byte.

#include <gtest/gtest.h>

#include "../home_dns_tcp/tcp_fixtures.hpp"
#include "home_lan/scripted_resolver.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/private_network.hpp"
#include "userspace_gateway/home_dns/tcp/upstream.hpp"

namespace mesh_vpn::userspace_gateway::home_dns::tcp {
namespace {

using home_lan::ScriptedTcpResolver;
using home_lan::TcpQuerySeen;
using home_lan::TcpStep;
using home_lan::WireBytes;
using testing::answer_for;
using testing::query_for;
using namespace std::chrono_literals;
namespace rt = platform::runtime;

// Each test puts a late or silent resolver upstream and lets real time pass. The first and the
// last drive the whole proxy through a device's socket pair and check the answers, the
// authorization's observations and the budget. The middle one uses the upstream state alone, so
// that the reader's own limit ends the wait instead of the proxy's shorter limit per query.
// Elapsed time is only checked from below, since a loaded machine can make a run longer but not
// shorter.
TEST(HomeDnsTcpDeadlines, AResolverTooSlowIsReplacedAndItsLateAnswersNeverDelivered) {
  TEST_NEEDS_PRIVATE_NETWORK();
  // The first connection answers 7 s late, each later one at once.
  ScriptedTcpResolver resolver(home_lan::listen_tcp(testing::LOOPBACK_ANY_PORT), [](const TcpQuerySeen& q) {
    // 7 s lies beyond the 5 s limit, so the answers of connection 0 are due only after the proxy
    // has given up on it.
    const auto delay = q.connection == 0 ? 7s : 0s;
    return std::vector<TcpStep>{{home_lan::framed(answer_for(q.query)),
                                 std::chrono::duration_cast<std::chrono::milliseconds>(delay)}};
  });
  testing::DevicePair pair;
  testing::DeviceBudget budget;
  const auto authorization = testing::live_authorization();
  pair.send_query(query_for(1, "nas.home.arpa"));
  pair.send_query(query_for(2, "media.home.arpa"));
  std::vector<WireBytes> answers;
  // The device's part runs beside the proxy because its third query depends on answers the proxy
  // has yet to give.
  const auto run =
      testing::run_proxy(pair, UpstreamConfig{{resolver.address()}}, authorization, budget, {.beside = [&] {
                           // Both queries time out together; then one more.
                           for (int i = 0; i < 2; ++i) {
                             // A missing answer is left out here and makes the comparison of the
                             // texts below fail.
                             if (auto answer = pair.next_answer()) answers.push_back(*answer);
                           }
                           // This waits for both failures: sent earlier, the query could join the
                           // first connection and fail with it.
                           pair.send_query(query_for(3, "nas.home.arpa"));
                           if (auto answer = pair.next_answer()) answers.push_back(*answer);
                           pair.end_input();
                         }});
  EXPECT_EQ(testing::text_of(run.result), "ok");
  EXPECT_GE(run.took, 5s);
  std::vector<std::string> texts;
  for (const WireBytes& answer : answers) {
    texts.push_back(std::to_string(testing::id_of(answer)) + ":" + std::to_string(testing::rcode_of(answer)));
  }
  // Each text is id:rcode. Queries 1 and 2 get SERVFAIL (2) and query 3 gets NOERROR (0); a late
  // answer passed on would add a 1:0 or 2:0.
  EXPECT_EQ(texts, (std::vector<std::string>{"1:2", "2:2", "3:0"}));
  // Queries 1 and 2 shared the first connection, and query 3 opened the second.
  EXPECT_EQ(resolver.connections(), 2u);
  // The failed queries carry no code, although the device saw rcode 2: that answer came from the
  // proxy, not from the resolver.
  EXPECT_EQ(
      testing::finished_observations(*authorization),
      (std::vector<std::string>{"no code, failed, kind 0", "no code, failed, kind 0", "code 0, answered"}));
  EXPECT_TRUE(budget.dns_idle());
}

TEST(HomeDnsTcpDeadlines, AnAdmittedReaderWaitsTenSecondsForAnAnswer) {
  TEST_NEEDS_PRIVATE_NETWORK();
  ScriptedTcpResolver silent(home_lan::listen_tcp(testing::LOOPBACK_ANY_PORT),
                             [](const TcpQuerySeen&) { return std::vector<TcpStep>{}; });
  const auto authorization = testing::live_authorization();
  test_support::run_current_thread([&]() -> rt::Task<void> {
    upstream::RemoteState remote;
    const std::vector<platform::net::SocketAddr> resolvers{silent.address()};
    const auto query = query_for(1, "nas.home.arpa");
    const platform::Instant start = rt::now();
    auto sending = remote.send(query, resolvers, authorization, {});
    // Sending must succeed first, so that the error received below comes from waiting and not from
    // connecting.
    CO_ASSERT_TRUE(co_await std::move(sending));
    auto receiving = remote.responses().recv();
    auto response = co_await std::move(receiving);
    CO_ASSERT_TRUE(response && std::holds_alternative<VpnError>(response->result));
    EXPECT_EQ(to_string(std::get<VpnError>(response->result)), "connection to Home DNS resolver timed out");
    EXPECT_GE(rt::now() - start, upstream::ANSWER_WAIT);
    // Closing is itself awaited, so it has to happen while the runtime still runs.
    auto closing = remote.close();
    co_await std::move(closing);
  });
}

TEST(HomeDnsTcpDeadlines, ADatagramQueryUnansweredInTimeGetsAServerFailure) {
  TEST_NEEDS_PRIVATE_NETWORK();
  home_lan::ScriptedUdpResolver silent(
      home_lan::bind_udp(testing::LOOPBACK_ANY_PORT),
      [](const WireBytes&, std::size_t) { return std::vector<home_lan::ScriptedDatagram>{}; });
  testing::DevicePair pair;
  testing::DeviceBudget budget;
  const auto authorization = testing::live_authorization();
  pair.send_query(query_for(1, "nas.home.arpa"));
  // Input ends before the proxy starts, so the proxy must keep the pending query until its
  // deadline instead of returning at the end of input.
  pair.end_input();
  const auto run = testing::run_proxy(
      pair, UpstreamConfig{{silent.address()}, home::HomeResolverTransport::UdpOnly}, authorization, budget);
  EXPECT_EQ(testing::text_of(run.result), "ok");
  EXPECT_GE(run.took, 5s);
  const auto answers = pair.answers_until_closed();
  // This must stop the test on a mismatch, because answers[0] is read next.
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(testing::rcode_of(answers[0]), 2);
  EXPECT_EQ(testing::finished_observations(*authorization),
            (std::vector<std::string>{"no code, failed, kind 0"}));
  EXPECT_TRUE(budget.dns_idle());
}

}  // namespace
}  // namespace mesh_vpn::userspace_gateway::home_dns::tcp
