// Several devices' DNS-over-TCP connections at once on a multi-thread runtime: the halves,
// the upstream readers and the datagram exchanges run on different workers and share one
// Home budget, and every answer still reaches its device, with the budget back at zero.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "../home_dns_tcp/tcp_fixtures.hpp"
#include "home_lan/scripted_resolver.hpp"
#include "test_support/private_network.hpp"

namespace mesh_vpn::userspace_gateway::home_dns::tcp {
namespace {

using home_lan::TcpQuerySeen;
using home_lan::TcpStep;
using home_lan::WireBytes;
using testing::answer_for;
using testing::query_for;
namespace rt = platform::runtime;

// All device traffic is written into the socket pairs before the runtime exists, so every proxy
// finds its six queries and the end of input already waiting. One task per device then runs the
// proxy, even devices against the stream resolver and odd ones against the datagram resolver, each
// with its own lease from the common budget. The answers are read back only after block_on has
// joined those tasks, and the usage checks come last.
TEST(HomeDnsOverTcpThreads, ConnectionsOfSeveralDevicesAtOnce) {
  TEST_NEEDS_PRIVATE_NETWORK();
  // Every second answer of a connection waits for the next query, and goes after its answer.
  auto stream_resolver = testing::tcp_resolver([held = std::make_shared<std::map<std::size_t, WireBytes>>()](
                                                   const TcpQuerySeen& q) {
    // Held queries are kept per connection, so an answer is only ever paired with another query of
    // the same connection.
    auto& waiting = (*held)[q.connection];
    // An empty entry means nothing is held: the first query is stored and gets no step, and the
    // next one releases it. Queries arriving as 1, 2, 3, 4 are answered 2, 1, 4, 3.
    if (waiting.empty()) {
      waiting = q.query;
      return std::vector<TcpStep>{};
    }
    // Both frames leave in a single step, so the proxy has to split them and match each answer by
    // id, not by arrival order.
    const WireBytes out =
        home_lan::concat({home_lan::framed(answer_for(q.query)), home_lan::framed(answer_for(waiting))});
    waiting.clear();
    return std::vector<TcpStep>{{out}};
  });
  home_lan::ScriptedUdpResolver datagram_resolver(
      home_lan::bind_udp(testing::LOOPBACK_ANY_PORT),
      [](const WireBytes& query, std::size_t) { return std::vector<home_lan::ScriptedDatagram>{{answer_for(query)}}; });
  constexpr int DEVICES = 5;
  // Keep this even: with 5 queries on one connection the resolver would hold the last one and
  // never answer it.
  constexpr std::uint16_t QUERIES = 6;
  const auto budget = home_budget::testing::service_budget(16 * home_budget::testing::GIB);
  std::vector<std::shared_ptr<const home_budget::StackResourceLease>> leases;
  for (int device = 0; device < DEVICES; ++device) {
    // The leases stay in this vector so that their usage can still be read after the proxies have
    // ended.
    leases.push_back(budget.try_reserve_stack(1280).value().into_builder().value().resources);
  }
  std::vector<std::unique_ptr<testing::DevicePair>> pairs;
  for (int device = 0; device < DEVICES; ++device) {
    pairs.push_back(std::make_unique<testing::DevicePair>());
    for (std::uint16_t id = 1; id <= QUERIES; ++id) {
      // The id ranges do not overlap (device 3 sends 301 to 306), so an answer delivered to the
      // wrong device shows up in the comparison of ids.
      pairs.back()->send_query(query_for(static_cast<std::uint16_t>(device * 100 + id), "nas.home.arpa"));
    }
    pairs.back()->end_input();
  }
  auto runtime = rt::Runtime::multi_thread({.worker_threads = 4, .thread_name = "dns-tcp-test"});
  auto body = [&]() -> rt::Task<std::vector<std::string>> {
    std::vector<rt::JoinHandle<VpnResult<void>>> connections;
    for (int device = 0; device < DEVICES; ++device) {
      auto adopted = rt::AsyncFd::adopt(pairs[static_cast<std::size_t>(device)]->take_proxy_end());
      // Every other device's home resolver is asked only by datagram.
      UpstreamConfig upstream{{stream_resolver->address()}};
      if (device % 2 == 1) upstream = UpstreamConfig{{datagram_resolver.address()}, home::HomeResolverTransport::UdpOnly};
      // The lambda captures nothing and takes everything by value: parameters are moved into the
      // coroutine's frame, while captures would die with the temporary closure at the end of this
      // statement.
      connections.push_back(rt::spawn([](rt::AsyncFd socket, UpstreamConfig upstream, home_budget::GatewayResourceBudget budget,
                                         std::shared_ptr<const home_budget::StackResourceLease> lease)
                                          -> rt::Task<VpnResult<void>> {
        SocketStream stream_socket(std::make_shared<rt::AsyncFd>(std::move(socket)));
        BufferedStream stream(stream_socket, FRAME_READ_BUFFER);
        auto proxying = proxy_frames(stream, std::move(upstream), testing::live_authorization(), std::move(budget),
                                     std::move(lease), {}, false);
        co_return co_await std::move(proxying);
      }(std::move(*adopted), std::move(upstream), budget, leases[static_cast<std::size_t>(device)])));
    }
    std::vector<std::string> out;
    for (auto& connection : connections) {
      auto joined = co_await std::move(connection);
      // A failed join becomes a text of its own, so it appears in the comparison at that device's
      // position.
      out.push_back(joined ? testing::text_of(*joined) : "join failed");
    }
    co_return out;
  };
  const auto results = runtime.block_on(body());
  EXPECT_EQ(results, std::vector<std::string>(DEVICES, "ok"));
  for (int device = 0; device < DEVICES; ++device) {
    std::set<std::uint16_t> ids;
    // Ids are collected in a set because the order of the answers is not fixed.
    for (const WireBytes& answer : pairs[static_cast<std::size_t>(device)]->answers_until_closed()) {
      EXPECT_EQ(testing::rcode_of(answer), 0);
      ids.insert(testing::id_of(answer));
    }
    std::set<std::uint16_t> expected;
    for (std::uint16_t id = 1; id <= QUERIES; ++id) expected.insert(static_cast<std::uint16_t>(device * 100 + id));
    EXPECT_EQ(ids, expected) << "device " << device;
  }
  const auto usage = budget.usage();
  EXPECT_EQ(usage.dns_stream_queries, 0u);
  for (const auto& lease : leases) EXPECT_EQ(lease->usage(), home_budget::LeaseUsage{});
}

}  // namespace
}  // namespace mesh_vpn::userspace_gateway::home_dns::tcp
