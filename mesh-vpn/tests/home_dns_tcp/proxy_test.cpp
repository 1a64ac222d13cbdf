// A device's DNS-over-TCP connection through the proxy: against dnsmasq and avahi-daemon in
// the test home network, and against resolvers of the test's own for what they never do
// (answers out of order or matching nothing, a resolver held back until the device's share
// is spent, datagram-only resolvers), with and without a passive observer.

#include <gtest/gtest.h>

#include <algorithm>

#include "../home_mdns/mdns_home.hpp"
#include "home_lan/gtest.hpp"
#include "home_lan/scripted_resolver.hpp"
#include "tcp_fixtures.hpp"
#include "userspace_gateway/home_dns/tcp/drive_local.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/private_network.hpp"
#include "userspace_stack/dns_message.hpp"

namespace mesh_vpn::userspace_gateway::home_dns::tcp {
namespace {

using home_lan::DnsWriter;
using home_lan::ScriptedTcpResolver;
using home_lan::TcpQuerySeen;
using home_lan::TcpStep;
using home_lan::WireBytes;
using testing::answer_for;
using testing::id_of;
using testing::query_for;
using testing::rcode_of;
namespace dm = userspace_stack::dns_message;

// Each answer as "id:rcode", in the order the device got them.
std::vector<std::string> answer_texts(const std::vector<WireBytes>& answers) {
  std::vector<std::string> out;
  for (const WireBytes& answer : answers)
    out.push_back(std::to_string(id_of(answer)) + ":" + std::to_string(rcode_of(answer)));
  return out;
}

TEST(HomeDnsOverTcp, DnsmasqAnswersOverTcp) {
  TEST_NEEDS_PRIVATE_NETWORK();
  HOME_LAN_START(lan, home_lan::HomeLanOptions{.local_names = {}});
  struct Query {
    std::string name;
    std::uint16_t qtype;
    std::uint16_t rcode;
  };
  const Query queries[] = {
      {"nas.home.arpa", 1, 0}, {"nas.home.arpa", 28, 0}, {"media.home.arpa", 1, 0}, {"www.home.arpa", 1, 0},
      {"home.arpa", 15, 0},    {"none.home.arpa", 1, 3}, {"example.com", 1, 5},     {"nas.home.arpa", 16, 0},
  };
  std::uint16_t id = 0x700;
  for (const platform::net::SocketAddr& resolver : {lan->resolver_ipv4(), lan->resolver_ipv6()}) {
    for (const Query& q : queries) {
      testing::DevicePair pair;
      testing::DeviceBudget budget;
      const auto authorization = testing::live_authorization();
      const WireBytes query = query_for(++id, q.name, q.qtype);
      pair.send_query(query);
      pair.end_input();
      const auto run = testing::run_proxy(pair, UpstreamConfig{{resolver}}, authorization, budget);
      EXPECT_EQ(testing::text_of(run.result), "ok") << q.name << "\n" << lan->server_logs();
      const auto answers = pair.answers_until_closed();
      ASSERT_EQ(answers.size(), 1u) << q.name;
      const auto observed = dm::observed_response(query, answers[0]);
      ASSERT_TRUE(observed) << q.name << ": " << to_string(observed.error());
      EXPECT_EQ(observed->response_code, q.rcode) << q.name;
      EXPECT_EQ(testing::finished_observations(*authorization),
                std::vector<std::string>{testing::result_text(*observed)})
          << q.name;
      EXPECT_TRUE(budget.dns_idle()) << q.name;
    }
  }
}

using QueriesSeen = std::vector<std::pair<std::uint16_t, std::size_t>>;

// Each query the resolver read, as its ID and the connection it came on, in the order read.
QueriesSeen queries_seen(const ScriptedTcpResolver& resolver) {
  QueriesSeen seen;
  for (const TcpQuerySeen& q : resolver.queries()) seen.emplace_back(id_of(q.query), q.connection);
  return seen;
}

TEST(HomeDnsOverTcp, AQueryWrittenOnAConnectionTheResolverClosedIsSentOnceMore) {
  TEST_NEEDS_PRIVATE_NETWORK();
  // A resolver that closes a connection after one answer, as dnsmasq does at times. The
  // reader is admitted to read only once the next query was written, so that query is the
  // one that finds the end of the stream, with no byte of its answer: it is written once
  // more on a new connection, which answers it and closes in turn.
  auto resolver = testing::tcp_resolver([](const TcpQuerySeen& q) {
    return std::vector<TcpStep>{{home_lan::framed(answer_for(q.query)), {}, true}};
  });
  testing::DevicePair pair;
  testing::DeviceBudget budget;
  const auto authorization = testing::live_authorization();
  std::vector<WireBytes> answers;
  const auto run =
      testing::run_proxy(pair, UpstreamConfig{{resolver->address()}}, authorization, budget, {.beside = [&] {
                           for (std::uint16_t id = 1; id <= 4; ++id) {
                             pair.send_query(query_for(id, "nas.home.arpa"));
                             if (auto answer = pair.next_answer()) answers.push_back(std::move(*answer));
                           }
                           pair.end_input();
                         }});
  EXPECT_EQ(testing::text_of(run.result), "ok");
  EXPECT_EQ(answer_texts(answers), (std::vector<std::string>{"1:0", "2:0", "3:0", "4:0"}));
  EXPECT_EQ(testing::finished_observations(*authorization),
            std::vector<std::string>(4, "code 0, answered"));
  // Each query after the first reached the resolver once, on the connection after the one
  // it was first written on.
  EXPECT_EQ(queries_seen(*resolver), (QueriesSeen{{1, 0}, {2, 1}, {3, 2}, {4, 3}}));
  EXPECT_TRUE(budget.dns_idle());
}

TEST(HomeDnsOverTcp, QueriesPendingWhenTheResolverClosesAreSentOnceMoreAndThenFail) {
  TEST_NEEDS_PRIVATE_NETWORK();
  // Three queries written back to back. On the first connection the resolver answers the
  // first and closes at a frame boundary once it has read the third; the two left are
  // written once more, in their order, on a new connection. Where that one closes too, they
  // are answered with a server failure; the next query opens a third connection.
  struct Case {
    const char* name;
    std::size_t closing_connections;
    std::vector<std::string> answers;
    std::vector<std::string> observations;
  };
  const std::string answered = "code 0, answered";
  const std::string failed = "no code, failed, kind 1";
  const Case cases[] = {
      {"one close", 1, {"1:0", "2:0", "3:0", "4:0"}, {answered, answered, answered, answered}},
      {"two closes", 2, {"1:0", "2:2", "3:2", "4:0"}, {answered, failed, failed, answered}},
  };
  for (const Case& c : cases) {
    auto resolver = testing::tcp_resolver([&c](const TcpQuerySeen& q) {
      const std::uint16_t id = id_of(q.query);
      if (q.connection < c.closing_connections && id != 1) {
        return id == 3 ? std::vector<TcpStep>{{{}, {}, true}} : std::vector<TcpStep>{};
      }
      return std::vector<TcpStep>{{home_lan::framed(answer_for(q.query))}};
    });
    testing::DevicePair pair;
    testing::DeviceBudget budget;
    const auto authorization = testing::live_authorization();
    std::vector<WireBytes> answers;
    const auto run =
        testing::run_proxy(pair, UpstreamConfig{{resolver->address()}}, authorization, budget, {.beside = [&] {
                             pair.send(home_lan::concat({home_lan::framed(query_for(1, "nas.home.arpa")),
                                                         home_lan::framed(query_for(2, "media.home.arpa")),
                                                         home_lan::framed(query_for(3, "www.home.arpa"))}));
                             for (int i = 0; i < 3; ++i) {
                               if (auto answer = pair.next_answer()) answers.push_back(std::move(*answer));
                             }
                             pair.send_query(query_for(4, "nas.home.arpa"));
                             if (auto answer = pair.next_answer()) answers.push_back(std::move(*answer));
                             pair.end_input();
                           }});
    EXPECT_EQ(testing::text_of(run.result), "ok") << c.name;
    EXPECT_EQ(answer_texts(answers), c.answers) << c.name;
    EXPECT_EQ(testing::finished_observations(*authorization), c.observations) << c.name;
    // Queries 2 and 3 went once on each closing connection and once more only after the first.
    EXPECT_EQ(queries_seen(*resolver), (QueriesSeen{{1, 0}, {2, 0}, {3, 0}, {2, 1}, {3, 1}, {4, c.closing_connections}}))
        << c.name;
    EXPECT_TRUE(budget.dns_idle()) << c.name;
  }
}

// The device's end as the proxy reads it, with every read it made: how many bytes it asked
// for, and how many of the device's query reservations were held at that moment.
class RecordedReads final : public DnsStream {
 public:
  RecordedReads(DnsStream& inner, const testing::DeviceBudget& budget) : inner_(inner), budget_(budget) {}

  platform::runtime::Task<IoResult<std::size_t>> read(std::span<std::uint8_t> into) override {
    reads.emplace_back(into.size(), budget_.budget().usage().dns_stream_queries);
    auto reading = inner_.read(into);
    co_return co_await std::move(reading);
  }
  platform::runtime::Task<IoResult<void>> write_all(platform::ByteView bytes) override {
    auto writing = inner_.write_all(bytes);
    co_return co_await std::move(writing);
  }
  platform::runtime::Task<IoResult<void>> flush() override {
    auto flushing = inner_.flush();
    co_return co_await std::move(flushing);
  }

  std::vector<std::pair<std::size_t, std::uint64_t>> reads;

 private:
  DnsStream& inner_;
  const testing::DeviceBudget& budget_;
};

TEST(HomeDnsOverTcp, APipeliningDeviceIsReadAheadOnlyUnderAReservation) {
  TEST_NEEDS_PRIVATE_NETWORK();
  // Sixty queries in one write, more than the device's share lets wait at once. They are
  // taken in a few reads rather than two each; a read asks for more than a length prefix
  // only while a frame holds its reservation.
  auto resolver = testing::tcp_resolver([](const TcpQuerySeen& q) {
    return std::vector<TcpStep>{{home_lan::framed(answer_for(q.query))}};
  });
  constexpr std::uint16_t QUERIES = 60;
  testing::DevicePair pair;
  testing::DeviceBudget budget;
  const auto authorization = testing::live_authorization();
  WireBytes pipelined;
  for (std::uint16_t id = 1; id <= QUERIES; ++id) {
    const WireBytes frame = home_lan::framed(query_for(id, id % 2 == 0 ? "nas.home.arpa" : "media.home.arpa"));
    pipelined.insert(pipelined.end(), frame.begin(), frame.end());
  }
  pair.send(pipelined);
  pair.end_input();
  std::vector<std::pair<std::size_t, std::uint64_t>> reads;
  const auto result = test_support::run_current_thread([&]() -> platform::runtime::Task<VpnResult<void>> {
    namespace rt = platform::runtime;
    auto adopted = rt::AsyncFd::adopt(pair.take_proxy_end());
    SocketStream socket(std::make_shared<rt::AsyncFd>(std::move(*adopted)));
    RecordedReads recorded(socket, budget);
    BufferedStream stream(recorded, FRAME_READ_BUFFER);
    auto proxying = proxy_frames(stream, UpstreamConfig{{resolver->address()}}, authorization, budget.budget(),
                                 budget.lease(), {}, false);
    auto proxied = co_await std::move(proxying);
    reads = recorded.reads;
    co_return proxied;
  });
  EXPECT_EQ(testing::text_of(result), "ok");
  EXPECT_EQ(pair.answers_until_closed().size(), QUERIES);
  EXPECT_LE(reads.size(), 2 * pipelined.size() / local_io::DEVICE_READ_AHEAD_BYTES + 4);
  for (const auto& [asked, reserved] : reads) {
    if (asked > FRAME_READ_BUFFER) {
      EXPECT_GE(reserved, 1u) << "a read of " << asked << " bytes";
    }
  }
  EXPECT_TRUE(budget.dns_idle());
}

TEST(HomeDnsOverTcp, AnswersOutOfOrderAndInputPausedByTheDevicesShare) {
  TEST_NEEDS_PRIVATE_NETWORK();
  // Holds every answer until `hold` queries came, then answers those last first; later
  // queries at once.
  const auto holding = [](std::size_t hold) {
    auto held = std::make_shared<std::vector<WireBytes>>();
    return [held, hold](const TcpQuerySeen& q) {
      if (q.index >= hold) return std::vector<TcpStep>{{home_lan::framed(answer_for(q.query))}};
      held->push_back(q.query);
      if (held->size() < hold) return std::vector<TcpStep>{};
      WireBytes out;
      for (auto it = held->rbegin(); it != held->rend(); ++it) {
        const WireBytes frame = home_lan::framed(answer_for(*it));
        out.insert(out.end(), frame.begin(), frame.end());
      }
      return std::vector<TcpStep>{{out}};
    };
  };
  {
    auto resolver = testing::tcp_resolver(holding(2));
    testing::DevicePair pair;
    testing::DeviceBudget budget;
    pair.send_query(query_for(1, "nas.home.arpa"));
    pair.send_query(query_for(2, "media.home.arpa"));
    pair.end_input();
    const auto run = testing::run_proxy(pair, UpstreamConfig{{resolver->address()}},
                                        testing::live_authorization(), budget);
    EXPECT_EQ(testing::text_of(run.result), "ok");
    EXPECT_EQ(answer_texts(pair.answers_until_closed()), (std::vector<std::string>{"2:0", "1:0"}));
    EXPECT_EQ(resolver->connections(), 1u);
    EXPECT_TRUE(budget.dns_idle());
  }
  {
    // The device's share is 8: the ninth frame waits until an answer is written.
    auto resolver = testing::tcp_resolver(holding(home_budget::DNS_STREAM_QUERIES_PER_LEASE));
    testing::DevicePair pair;
    testing::DeviceBudget budget;
    for (std::uint16_t id = 1; id <= 10; ++id) pair.send_query(query_for(id, "nas.home.arpa"));
    pair.end_input();
    test_support::CapturedLog log("off,mesh_vpn::userspace_gateway::home_dns::tcp::local_io=debug");
    const auto run = testing::run_proxy(pair, UpstreamConfig{{resolver->address()}},
                                        testing::live_authorization(), budget);
    EXPECT_EQ(testing::text_of(run.result), "ok");
    EXPECT_EQ(
        answer_texts(pair.answers_until_closed()),
        (std::vector<std::string>{"8:0", "7:0", "6:0", "5:0", "4:0", "3:0", "2:0", "1:0", "9:0", "10:0"}));
    const auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(
        lines[0],
        "DEBUG mesh_vpn::userspace_gateway::home_dns::tcp::local_io Home DNS input paused until admitted "
        "response delivery releases capacity error=service state error: Home device DNS query share is "
        "exhausted");
    EXPECT_TRUE(budget.dns_idle());
  }
}

TEST(HomeDnsOverTcp, FifteenUnmatchedAnswersInARowAreTolerated) {
  TEST_NEEDS_PRIVATE_NETWORK();
  // `wrong` answers with another ID before the right one.
  const auto unmatched_first = [](std::size_t wrong) {
    return [wrong](const TcpQuerySeen& q) {
      WireBytes out;
      for (std::size_t i = 0; i < wrong; ++i) {
        WireBytes other = answer_for(q.query);
        other[0] ^= 0x80;
        other[1] = static_cast<std::uint8_t>(i);
        const WireBytes frame = home_lan::framed(other);
        out.insert(out.end(), frame.begin(), frame.end());
      }
      const WireBytes right = home_lan::framed(answer_for(q.query));
      out.insert(out.end(), right.begin(), right.end());
      return std::vector<TcpStep>{{out}};
    };
  };
  struct Case {
    std::size_t wrong;
    std::string outcome;
    std::vector<std::string> answers;
  };
  const Case cases[] = {
      {15, "ok", {"1:0", "2:0"}},
      {16, "VPN protocol error: Home DNS unmatched upstream response limit reached", {}},
  };
  for (const Case& c : cases) {
    auto resolver = testing::tcp_resolver(unmatched_first(c.wrong));
    testing::DevicePair pair;
    testing::DeviceBudget budget;
    // The second query shows the count starts again after a matched answer.
    pair.send_query(query_for(1, "nas.home.arpa"));
    pair.send_query(query_for(2, "nas.home.arpa"));
    pair.end_input();
    const auto run = testing::run_proxy(pair, UpstreamConfig{{resolver->address()}},
                                        testing::live_authorization(), budget);
    EXPECT_EQ(testing::text_of(run.result), c.outcome) << c.wrong;
    EXPECT_EQ(answer_texts(pair.answers_until_closed()), c.answers) << c.wrong;
    EXPECT_TRUE(budget.dns_idle());
  }
}

TEST(HomeDnsOverTcp, EachQueryTakesItsRoad) {
  TEST_NEEDS_PRIVATE_NETWORK();
  // A TCP resolver and a UDP resolver on the same loopback port: which one a query reached
  // shows its road.
  auto stream_resolver = testing::tcp_resolver([](const TcpQuerySeen& q) {
    return std::vector<TcpStep>{{home_lan::framed(answer_for(q.query, 0, 1))}};
  });
  const int udp_fd = home_lan::bind_udp(stream_resolver->address());
  ASSERT_GE(udp_fd, 0);
  home_lan::ScriptedUdpResolver datagram_resolver(udp_fd, [](const WireBytes& query, std::size_t) {
    return std::vector<home_lan::ScriptedDatagram>{{answer_for(query, 0, 2)}};
  });
  const platform::net::SocketAddr both = stream_resolver->address();
  const auto road_of = [](const WireBytes& answer) -> std::string {
    if (answer.size() < 12 || answer[7] == 0) return "servfail";
    return answer.back() == 1 ? "tcp" : "udp";
  };
  const WireBytes with_edns =
      DnsWriter(3, 0).question(home_lan::wire_name("nas.home.arpa"), 1).opt(1232).bytes();
  struct Case {
    const char* what;
    UpstreamConfig upstream;
    std::vector<WireBytes> queries;
    std::string outcome;
    std::vector<std::string> roads;
  };
  const Case cases[] = {
      {"ordinary questions, and TXT under local",
       {{both}},
       {query_for(1, "nas.home.arpa"), query_for(2, "printer.local", 16)},
       "ok",
       {"tcp", "tcp"}},
      {"datagram only",
       {{both}, home::HomeResolverTransport::UdpOnly},
       {query_for(1, "nas.home.arpa"), with_edns},
       "ok",
       {"udp", "udp"}},
      {"an address under local without a Home mDNS scope",
       {{both}},
       {query_for(1, "printer.local", 28)},
       "security validation failed: Home multicast DNS scope is unavailable",
       {}},
      {"no resolver on the TCP road: answered, and the connection goes on",
       {},
       {query_for(1, "nas.home.arpa"), query_for(2, "media.home.arpa")},
       "ok",
       {"servfail", "servfail"}},
      {"no resolver, datagram only",
       {{}, home::HomeResolverTransport::UdpOnly},
       {query_for(1, "nas.home.arpa")},
       "service state error: Home DNS has no configured resolver",
       {}},
  };
  for (const Case& c : cases) {
    testing::DevicePair pair;
    testing::DeviceBudget budget;
    const auto authorization = testing::live_authorization();
    for (const WireBytes& query : c.queries) pair.send_query(query);
    pair.end_input();
    const std::size_t connections_before = stream_resolver->connections();
    const auto run = testing::run_proxy(pair, c.upstream, authorization, budget);
    EXPECT_EQ(testing::text_of(run.result), c.outcome) << c.what;
    std::vector<std::string> roads;
    for (const WireBytes& answer : pair.answers_until_closed()) roads.push_back(road_of(answer));
    EXPECT_EQ(roads, c.roads) << c.what;
    if (c.upstream.datagram_only()) {
      EXPECT_EQ(stream_resolver->connections(), connections_before) << c.what;
    }
    EXPECT_TRUE(budget.dns_idle()) << c.what;
  }
  // Over UDP the resolver is asked for answers of up to 4,096 bytes, whatever the device said.
  const auto seen = datagram_resolver.queries();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], query_for(1, "nas.home.arpa"));
  EXPECT_EQ(seen[1], DnsWriter(3, 0).question(home_lan::wire_name("nas.home.arpa"), 1).opt(4096).bytes());
}

TEST(HomeDnsOverTcp, InObservationModeTheObserverSeesTheStreams) {
  TEST_NEEDS_PRIVATE_NETWORK();
  auto resolver = testing::tcp_resolver([](const TcpQuerySeen& q) {
    // The second query's connection breaks, and so does the one it is sent again on.
    if (id_of(q.query) == 2) return std::vector<TcpStep>{{{}, {}, true}};
    return std::vector<TcpStep>{{home_lan::framed(answer_for(q.query))}};
  });
  const WireBytes first = query_for(1, "nas.home.arpa");
  const WireBytes second = query_for(2, "media.home.arpa");
  {
    testing::DevicePair pair;
    testing::DeviceBudget budget;
    const auto authorization = testing::live_authorization();
    auto observer = std::make_shared<testing::RecordingObserver>();
    pair.send_query(first);
    pair.send_query(second);
    pair.end_input();
    const auto run = testing::run_proxy(
        pair, UpstreamConfig{{resolver->address()}}, authorization, budget,
        {.passive_observation = true,
         .start_observer = [&](platform::runtime::CancellationToken) { return observer; }});
    EXPECT_EQ(testing::text_of(run.result), "ok");
    const auto answers = pair.answers_until_closed();
    EXPECT_EQ(answer_texts(answers), (std::vector<std::string>{"1:0", "2:2"}));
    EXPECT_EQ(observer->query_stream(),
              home_lan::concat({home_lan::framed(first), home_lan::framed(second)}));
    EXPECT_EQ(observer->response_stream(), home_lan::framed(answer_for(first)));  // not the server failure
    const auto failures = observer->failures();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(testing::result_text(failures[0].second), "no code, failed, kind 1");
    EXPECT_EQ(observer->stops(), 1);
    EXPECT_EQ(authorization->observations().begun, 0u);
    EXPECT_TRUE(budget.dns_idle());
  }
  {
    // The observer cannot be started: the queries are still answered, and nobody observes.
    testing::DevicePair pair;
    testing::DeviceBudget budget;
    const auto authorization = testing::live_authorization();
    pair.send_query(query_for(3, "nas.home.arpa"));
    pair.end_input();
    const auto run = testing::run_proxy(
        pair, UpstreamConfig{{resolver->address()}}, authorization, budget,
        {.passive_observation = true, .start_observer = [](platform::runtime::CancellationToken) {
           return std::shared_ptr<PassiveObserver>();
         }});
    EXPECT_EQ(testing::text_of(run.result), "ok");
    EXPECT_EQ(answer_texts(pair.answers_until_closed()), (std::vector<std::string>{"3:0"}));
    EXPECT_EQ(authorization->observations().begun, 0u);
  }
}

TEST(HomeDnsOverTcp, TheLargestFrameIsReadObservedAndSent) {
  TEST_NEEDS_PRIVATE_NETWORK();
  auto resolver = testing::tcp_resolver(
      [](const TcpQuerySeen& q) { return std::vector<TcpStep>{{home_lan::framed(answer_for(q.query))}}; });
  // A query of 65,535 bytes: its question and an additional record of an unknown type.
  DnsWriter writer(0x4242, home_lan::WIRE_RD);
  writer.question(home_lan::wire_name("nas.home.arpa"), 1);
  const std::size_t rdata = 65'535 - writer.size() - 1 - 10;
  writer.record(DnsWriter::Section::Additional, home_lan::wire_name(""), 99, 1, 0, WireBytes(rdata, 7));
  const WireBytes largest = writer.bytes();
  ASSERT_EQ(largest.size(), 65'535u);
  testing::DevicePair pair;
  testing::DeviceBudget budget;
  auto observer = std::make_shared<testing::RecordingObserver>();
  pair.send_query(largest);
  pair.end_input();
  const auto run =
      testing::run_proxy(pair, UpstreamConfig{{resolver->address()}}, testing::live_authorization(), budget,
                         {.passive_observation = true,
                          .start_observer = [&](platform::runtime::CancellationToken) { return observer; }});
  EXPECT_EQ(testing::text_of(run.result), "ok");
  EXPECT_EQ(answer_texts(pair.answers_until_closed()), (std::vector<std::string>{"16962:0"}));
  EXPECT_EQ(observer->query_stream(), home_lan::framed(largest));
  ASSERT_EQ(resolver->queries().size(), 1u);
  EXPECT_EQ(resolver->queries()[0].query, largest);
}

TEST(HomeDnsOverTcp, LocalNamesAreAnsweredByAvahiOnTheDatagramRoad) {
  TEST_NEEDS_PRIVATE_NETWORK();
  HOME_LAN_START(lan);
  home_mdns::testing::MdnsHome home;
  home.prepare(*lan);
  ASSERT_FALSE(HasFatalFailure());
  const home_lan::HomeName& printer = lan->options().local_names.front();
  testing::DevicePair pair;
  testing::DeviceBudget budget;
  const auto authorization = testing::live_authorization();
  authorization->set_mdns_scope(home.scope());
  pair.send_query(query_for(1, "printer.local", 1));
  pair.send_query(query_for(2, "nas.home.arpa", 1));
  pair.end_input();
  // The resolver list is only dnsmasq's; the local name never reaches it.
  const auto run = testing::run_proxy(pair, UpstreamConfig{{lan->resolver_ipv4()}}, authorization, budget);
  EXPECT_EQ(testing::text_of(run.result), "ok") << lan->server_logs();
  auto answers = pair.answers_until_closed();
  ASSERT_EQ(answers.size(), 2u);
  std::sort(answers.begin(), answers.end(),
            [](const WireBytes& a, const WireBytes& b) { return id_of(a) < id_of(b); });
  const auto printer_bytes = printer.ipv4.bytes();
  EXPECT_NE(std::search(answers[0].begin(), answers[0].end(), printer_bytes.begin(), printer_bytes.end()),
            answers[0].end());
  EXPECT_EQ(rcode_of(answers[1]), 0);
  EXPECT_TRUE(budget.dns_idle());
}

TEST(HomeDnsOverTcp, ALapseOfAuthorizationWhileAQueryWaitsEndsTheConnection) {
  TEST_NEEDS_PRIVATE_NETWORK();
  auto resolver = testing::tcp_resolver([](const TcpQuerySeen&) { return std::vector<TcpStep>{}; });
  testing::DevicePair pair;
  testing::DeviceBudget budget;
  const auto authorization = testing::live_authorization();
  pair.send_query(query_for(1, "nas.home.arpa"));
  const auto run =
      testing::run_proxy(pair, UpstreamConfig{{resolver->address()}}, authorization, budget, {.beside = [&] {
                           EXPECT_TRUE(resolver->wait_for_queries(1, testing::EVENT_BOUND));
                           authorization->revoke();
                         }});
  EXPECT_EQ(testing::text_of(run.result), "Home authorization needs to be renewed");
  EXPECT_TRUE(pair.answers_until_closed().empty());
  EXPECT_TRUE(budget.dns_idle());
}

}  // namespace
}  // namespace mesh_vpn::userspace_gateway::home_dns::tcp
