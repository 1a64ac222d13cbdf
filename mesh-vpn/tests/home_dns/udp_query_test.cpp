// One device query over UDP to a home resolver: against dnsmasq in the test home network,
// and against a resolver of the test's own for the faults dnsmasq never shows.

#include "userspace_gateway/home_dns/udp.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "fake_authorization.hpp"
#include "home_lan/dns_wire.hpp"
#include "home_lan/gtest.hpp"
#include "home_lan/scripted_resolver.hpp"
#include "platform/net/sockaddr.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/private_network.hpp"
#include "test_support/runtime.hpp"
#include "userspace_stack/dns_message.hpp"

namespace mesh_vpn::userspace_gateway::home_dns {
namespace {

using home_lan::DnsWriter;
using home_lan::reply_to;
using home_lan::ScriptedDatagram;
using home_lan::ScriptedUdpResolver;
using home_lan::wire_name;
using home_lan::WireBytes;
using namespace std::chrono_literals;
namespace rt = platform::runtime;
namespace dm = userspace_stack::dns_message;

using UdpResult = VpnResult<std::optional<std::vector<std::uint8_t>>>;

constexpr auto QUERIES_ARRIVE = 10s;  // generous: only a lost datagram takes this long

UdpResult ask(const platform::net::SocketAddr& resolver, const WireBytes& query,
              const DnsAuthorization& authorization, rt::CancellationToken cancellation = {}) {
  return test_support::run_current_thread([&]() -> rt::Task<UdpResult> {
    auto exchange = query_udp(resolver, query, authorization, cancellation);
    co_return co_await std::move(exchange);
  });
}

std::string text_of(const UdpResult& result) {
  if (!result) return to_string(result.error());
  return *result ? "response" : "no response";
}

std::unique_ptr<ScriptedUdpResolver> loopback_resolver(home_lan::ResolverScript script) {
  const int fd = home_lan::bind_udp({platform::net::IpAddr::v4(127, 0, 0, 1), 0});
  return fd < 0 ? nullptr : std::make_unique<ScriptedUdpResolver>(fd, std::move(script));
}

WireBytes query_for(std::uint16_t id, std::string_view name, std::uint16_t qtype = 1) {
  return DnsWriter(id, home_lan::WIRE_RD).question(wire_name(name), qtype).bytes();
}

testing::FakeAuthorization live() { return testing::FakeAuthorization(platform::Instant::max()); }

TEST(HomeDnsUdp, DnsmasqAnswersThroughTheStrictExchange) {
  TEST_NEEDS_PRIVATE_NETWORK();
  HOME_LAN_START(lan, home_lan::HomeLanOptions{.local_names = {}});
  const auto authorization = live();
  struct Case {
    platform::net::SocketAddr resolver;
    WireBytes query;
    std::uint16_t rcode;
  };
  const Case cases[] = {
      {lan->resolver_ipv4(), query_for(0x0a01, "nas.home.arpa"), 0},
      {lan->resolver_ipv6(), query_for(0x0a02, "nas.home.arpa", 28), 0},
      {lan->resolver_ipv4(), DnsWriter(0x0a03, 0).question(wire_name("www.home.arpa"), 1).opt(8192).bytes(), 0},
      {lan->resolver_ipv4(), query_for(0x0a04, "none.home.arpa"), 3},
      {lan->resolver_ipv6(), query_for(0x0a05, "example.com"), 5},
  };
  for (const auto& c : cases) {
    const auto result = ask(c.resolver, c.query, authorization);
    ASSERT_TRUE(result && *result) << text_of(result) << "\n" << lan->server_logs();
    const auto observed = dm::observed_response(c.query, **result);
    ASSERT_TRUE(observed) << to_string(observed.error());
    EXPECT_EQ(observed->response_code, c.rcode);
  }
}

TEST(HomeDnsUdp, RefusedQueriesAreNeverSent) {
  TEST_NEEDS_PRIVATE_NETWORK();
  auto resolver = loopback_resolver([](const WireBytes& query, std::size_t) {
    return std::vector<ScriptedDatagram>{{reply_to(query)}};
  });
  ASSERT_TRUE(resolver);
  const auto authorization = live();
  const std::pair<WireBytes, const char*> cases[] = {
      {DnsWriter(1, home_lan::WIRE_QR).question(wire_name("nas.home.arpa"), 1).bytes(),
       "VPN protocol error: strict Home DNS requires one complete question"},
      {DnsWriter(2, 0).question(wire_name("a.home.arpa"), 1).question(wire_name("b.home.arpa"), 1).bytes(),
       "VPN protocol error: strict Home DNS requires one complete question"},
      {{}, "VPN protocol error: strict Home DNS query length is invalid"},
      {home_lan::concat({query_for(3, "nas.home.arpa"), WireBytes{0}}),
       "VPN protocol error: strict Home DNS query is malformed"},
  };
  for (const auto& [query, text] : cases) EXPECT_EQ(text_of(ask(resolver->address(), query, authorization)), text);
  // A lapsed authorization sends nothing either.
  testing::FakeAuthorization lapsed(platform::Instant::min());
  EXPECT_EQ(text_of(ask(resolver->address(), query_for(4, "nas.home.arpa"), lapsed)),
            "Home authorization needs to be renewed");
  // The resolver is still listening: a good query reaches it, and it saw nothing before.
  EXPECT_EQ(text_of(ask(resolver->address(), query_for(5, "nas.home.arpa"), authorization)), "response");
  const auto seen = resolver->queries();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], query_for(5, "nas.home.arpa"));
}

TEST(HomeDnsUdp, AdvertisedPayloadIsClampedOnTheCopySent) {
  TEST_NEEDS_PRIVATE_NETWORK();
  auto resolver = loopback_resolver([](const WireBytes& query, std::size_t) {
    return std::vector<ScriptedDatagram>{{reply_to(query)}};
  });
  ASSERT_TRUE(resolver);
  const auto authorization = live();
  const auto with_opt = [](std::uint16_t id, std::uint16_t size) {
    return DnsWriter(id, 0).question(wire_name("nas.home.arpa"), 1).opt(size).bytes();
  };
  const WireBytes large = with_opt(1, 8192);
  const WireBytes before = large;
  EXPECT_EQ(text_of(ask(resolver->address(), large, authorization)), "response");
  EXPECT_EQ(large, before);
  EXPECT_EQ(text_of(ask(resolver->address(), with_opt(2, 1232), authorization)), "response");
  const auto seen = resolver->queries();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], with_opt(1, 4096));
  EXPECT_EQ(seen[1], with_opt(2, 1232));
}

TEST(HomeDnsUdp, OnlyTheMatchingDatagramIsReturned) {
  TEST_NEEDS_PRIVATE_NETWORK();
  const auto with_id = [](WireBytes reply, std::uint16_t id) {
    reply[0] = static_cast<std::uint8_t>(id >> 8);
    reply[1] = static_cast<std::uint8_t>(id);
    return reply;
  };
  // Per query: another ID first, then the answer the query's name asks for.
  auto resolver = loopback_resolver([&](const WireBytes& query, std::size_t) {
    const WireBytes right = reply_to(query, home_lan::WIRE_AA);
    std::uint16_t rcode = 0;
    if (query.size() > 13 && query[13] == 'f') rcode = 2;  // "fail.home.arpa"
    if (query.size() > 13 && query[13] == 'g') rcode = 3;  // "gone.home.arpa"
    const std::uint16_t tc = query.size() > 13 && query[13] == 't' ? home_lan::WIRE_TC : 0;
    return std::vector<ScriptedDatagram>{{with_id(right, static_cast<std::uint16_t>((query[0] << 8 | query[1]) + 1))},
                                         {reply_to(query, static_cast<std::uint16_t>(rcode | tc))}};
  });
  ASSERT_TRUE(resolver);
  const auto authorization = live();
  test_support::CapturedLog log("off,mesh_vpn::userspace_gateway::home_dns=debug");
  const std::pair<const char*, std::uint16_t> cases[] = {
      {"nas.home.arpa", 0}, {"fail.home.arpa", 2}, {"gone.home.arpa", 3}, {"trunc.home.arpa", 0}};
  std::uint16_t id = 0x300;
  for (const auto& [name, rcode] : cases) {
    const WireBytes query = query_for(++id, name);
    const auto result = ask(resolver->address(), query, authorization);
    ASSERT_TRUE(result && *result) << name << ": " << text_of(result);
    EXPECT_EQ(**result, reply_to(query, rcode | (name[0] == 't' ? home_lan::WIRE_TC : 0))) << name;
  }
  // Anyone on the home network can send stray answers: the line comes once a second at most,
  // so the three strays after the first are held back.
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "DEBUG mesh_vpn::userspace_gateway::home_dns strict Home DNS ignored a non-matching UDP response "
                      "resolver=" + platform::net::to_string(resolver->address()));
}

TEST(HomeDnsUdp, ResponsesAboveTheUdpLimitEndTheExchange) {
  TEST_NEEDS_PRIVATE_NETWORK();
  // The answer padded by a record of an unknown type to exactly `size` bytes.
  const auto padded = [](const WireBytes& query, std::size_t size) {
    DnsWriter writer(static_cast<std::uint16_t>(query[0] << 8 | query[1]), home_lan::WIRE_QR);
    writer.question(wire_name("nas.home.arpa"), 1);
    const std::size_t rdata = size - writer.size() - 2 - 10;  // owner pointer, fixed fields
    writer.record(DnsWriter::Section::Answer, home_lan::wire_pointer(12), 99, 1, 60, WireBytes(rdata, 0));
    return writer.bytes();
  };
  auto resolver = loopback_resolver([&](const WireBytes& query, std::size_t index) {
    // The first query gets 4,096 bytes; the second a non-matching 4,097 first.
    if (index == 0) return std::vector<ScriptedDatagram>{{padded(query, 4096)}};
    WireBytes other = padded(query, 4097);
    other[0] ^= 0xff;
    return std::vector<ScriptedDatagram>{{other}, {padded(query, 4096)}};
  });
  ASSERT_TRUE(resolver);
  const auto authorization = live();
  const auto exact = ask(resolver->address(), query_for(0x0101, "nas.home.arpa"), authorization);
  ASSERT_TRUE(exact && *exact) << text_of(exact);
  EXPECT_EQ((*exact)->size(), 4096u);
  EXPECT_EQ(text_of(ask(resolver->address(), query_for(0x0102, "nas.home.arpa"), authorization)),
            "VPN protocol error: strict Home DNS UDP response exceeds the UDP DNS limit");
}

// A resolver that never answers: on the virtual clock the receive deadline comes at once.
struct Silent {
  Silent() : fd(home_lan::bind_udp({platform::net::IpAddr::v4(127, 0, 0, 1), 0})) {}
  ~Silent() { ::close(fd); }
  platform::net::SocketAddr address() const {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    return *platform::net::from_native(*reinterpret_cast<sockaddr*>(&local));
  }
  int fd;
};

TEST(HomeDnsUdp, SilenceCancellationAndLapseWhileWaiting) {
  TEST_NEEDS_PRIVATE_NETWORK();
  const Silent silent;
  struct Outcome {
    std::string text;
    platform::Duration took;
  };
  // Runs one exchange to the silent resolver on the virtual clock; `during` runs beside it.
  const auto run = [&](const DnsAuthorization& authorization, rt::CancellationToken cancellation,
                       std::function<void()> after_one_second) {
    return test_support::run_on_virtual_clock([&]() -> rt::Task<Outcome> {
      const platform::Instant start = rt::now();
      const WireBytes query = query_for(9, "nas.home.arpa");
      auto exchange = query_udp(silent.address(), query, authorization, cancellation);
      auto handle = rt::spawn(std::move(exchange));
      if (after_one_second) {
        co_await rt::sleep(1s);
        after_one_second();
      }
      auto joined = co_await std::move(handle);
      Outcome out{text_of(joined.value()), rt::now() - start};
      co_return out;
    });
  };
  {
    const auto authorization = live();
    const auto outcome = run(authorization, {}, nullptr);
    EXPECT_EQ(outcome.text, "no response");
    EXPECT_EQ(outcome.took, 5s);
  }
  {
    const auto authorization = live();
    rt::CancellationToken cancellation;
    const auto outcome = run(authorization, cancellation, [&] { cancellation.cancel(); });
    EXPECT_EQ(outcome.text, "service state error: Home DNS forwarding was cancelled");
    EXPECT_EQ(outcome.took, 1s);
  }
  {
    auto authorization = live();
    const auto outcome = run(authorization, {}, [&] { authorization.revoke(); });
    EXPECT_EQ(outcome.text, "Home authorization needs to be renewed");
    EXPECT_EQ(outcome.took, 1s);
  }
}

}  // namespace
}  // namespace mesh_vpn::userspace_gateway::home_dns
