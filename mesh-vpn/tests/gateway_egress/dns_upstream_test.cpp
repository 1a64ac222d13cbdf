// The gateway DNS proxy's upstream side: the server list from overrides or a resolver file
// of the test's own, the empty AAAA answer, and the race of one query against scripted
// servers on port 53 of loopback addresses in the test's own namespace.

#include <gtest/gtest.h>

#include <fstream>

#include "home_lan/dns_wire.hpp"
#include "home_lan/scripted_resolver.hpp"
#include "platform/runtime/time.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/private_network.hpp"
#include "test_support/runtime.hpp"
#include "test_support/temporary_folder.hpp"
#include "userspace_gateway/dns/servers.hpp"
#include "userspace_gateway/dns/upstream.hpp"

namespace mesh_vpn::userspace_gateway::dns_upstream_tests {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using home_lan::DnsWriter;
using home_lan::ScriptedDatagram;
using home_lan::ScriptedUdpResolver;
using home_lan::WireBytes;
using platform::net::IpAddr;

// Turns either outcome into one string, so a table row can expect a list or an error the same way:
// addresses are joined by single spaces in the order they will be used, and an error gives its
// message.
std::string list_text(const VpnResult<dns::ServerList>& result) {
  if (!result) return to_string(result.error());
  std::string text;
  for (const auto& server : **result) text += (text.empty() ? "" : " ") + platform::net::to_string(server);
  return text;
}

// Each text must be a valid address literal, because the parse result is dereferenced unchecked.
std::vector<IpAddr> addresses(std::initializer_list<const char*> texts) {
  std::vector<IpAddr> out;
  for (const char* text : texts) out.push_back(*platform::net::parse_ip(text));
  return out;
}

TEST(GatewayDnsServers, ResolverFilesAndOverridesGiveTheirLists) {
  test_support::TemporaryFolder folder;
  const auto file = folder.path() / "resolv.conf";
  const auto from_file = [&](const std::string& content) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    return list_text(dns::resolve_servers({}, file, folder.path() / "stub-resolv.conf"));
  };
  const std::pair<std::string, std::string> files[] = {
      {"nameserver 192.168.1.1\n", "192.168.1.1 1.1.1.1 1.0.0.1"},
      {"nameserver fd00::53\nnameserver 192.168.1.1\nnameserver 192.168.1.1\n", "192.168.1.1 fd00::53 1.1.1.1 1.0.0.1"},
      {"nameserver 9.9.9.1\nnameserver 9.9.9.2\nnameserver 9.9.9.3\nnameserver 9.9.9.4\nnameserver 9.9.9.5\n",
       "9.9.9.1 9.9.9.2 9.9.9.3 9.9.9.4"},
      {"nameserver 9.9.9.9\nnameserver 9.9.9.9\nnameserver 9.9.9.9\nnameserver 9.9.9.9\nnameserver 8.8.8.8\n",
       "9.9.9.9 1.1.1.1 1.0.0.1"},
      {"", "1.1.1.1 1.0.0.1"},
      {"# nothing here\nsearch home.arpa\n", "1.1.1.1 1.0.0.1"},
      {"nameserver 1.1.1.1\n", "1.1.1.1 1.0.0.1"},
      {"nameserver 10.77.0.1\n", "configuration error: invalid userspace gateway DNS server: 10.77.0.1"},
      {"nameserver 224.0.0.1\n", "configuration error: invalid userspace gateway DNS server: 224.0.0.1"},
      {"NAMESERVER 9.9.9.9\nnameserver fe80::1%en0\n\t nameserver\t127.0.0.53  extra\r\n", "127.0.0.53 1.1.1.1 1.0.0.1"},
      {std::string(65'536 - 20, '#') + "\nnameserver 9.9.9.9\n", "9.9.9.9 1.1.1.1 1.0.0.1"},
      {std::string(65'537, '#'), "configuration error: system DNS configuration exceeds 64 KiB"},
      {"nameserver 9.9.9.9 \xff\n", "configuration error: cannot read system DNS configuration: stream did not contain valid UTF-8"},
  };
  // The prefix keeps a failure in one of the 64 KiB rows readable.
  for (const auto& [content, expected] : files) EXPECT_EQ(from_file(content), expected) << content.substr(0, 80);
  // A missing file is an error, whereas an empty one above gives the two public servers.
  EXPECT_EQ(list_text(dns::resolve_servers({}, folder.path() / "missing")),
            "configuration error: cannot open system DNS configuration: No such file or directory");

  // Capturing starts only here, after the file cases, so the lines compared at the end come from
  // the override calls alone.
  test_support::CapturedLog log("mesh_vpn::userspace_gateway::dns=info");
  // With overrides the resolver file is not needed: its path does not exist and the call still
  // succeeds. Duplicates are dropped, but no public servers are added.
  EXPECT_EQ(list_text(dns::resolve_servers(addresses({"9.9.9.9", "9.9.9.9", "8.8.8.8"}), folder.path() / "missing")),
            "9.9.9.9 8.8.8.8");
  // A fifth override is refused, unlike a fifth nameserver in a file, which is dropped silently.
  EXPECT_EQ(list_text(dns::resolve_servers(addresses({"1.1.1.1", "1.1.1.2", "1.1.1.3", "1.1.1.4", "1.1.1.5"}))),
            "configuration error: too many DNS server overrides");
  EXPECT_EQ(list_text(dns::resolve_servers(addresses({"9.9.9.9", "fd3a:51c8:92b4::1"}))),
            "configuration error: invalid userspace gateway DNS server: fd3a:51c8:92b4::1");
  // The whole log is compared, so this also checks that the two refused override lists logged no
  // ready line.
  const std::vector<std::string> lines = {"INFO mesh_vpn::userspace_gateway::dns host DNS override ready servers=9.9.9.9, 8.8.8.8"};
  EXPECT_EQ(log.lines(), lines);
}

// A resolver file that names only the local stub resolver gives way to the file the stub
// writes with its own upstreams; any other nameserver keeps the system file.
TEST(GatewayDnsServers, AStubOnlyResolverFileTakesTheStubsUpstreams) {
  test_support::TemporaryFolder folder;
  const auto system_file = folder.path() / "resolv.conf";
  const auto stub_file = folder.path() / "stub-resolv.conf";
  struct Case {
    const char* system;
    std::optional<std::string> stub;  // nothing: the file does not exist
    const char* expected;
  };
  const std::string upstreams = "# written by the stub resolver\nnameserver fd00::53\nnameserver 192.168.1.1\n";
  const Case cases[] = {
      {"nameserver 127.0.0.53\noptions edns0 trust-ad\nsearch home.arpa\n", upstreams,
       "192.168.1.1 fd00::53 1.1.1.1 1.0.0.1"},
      {"nameserver 127.0.0.53\nnameserver 127.0.0.53\n", upstreams, "192.168.1.1 fd00::53 1.1.1.1 1.0.0.1"},
      {"nameserver 127.0.0.53\nnameserver 9.9.9.9\n", upstreams, "127.0.0.53 9.9.9.9 1.1.1.1 1.0.0.1"},
      {"search home.arpa\n", upstreams, "1.1.1.1 1.0.0.1"},
      {"nameserver 127.0.0.53\n", std::nullopt, "127.0.0.53 1.1.1.1 1.0.0.1"},
      {"nameserver 127.0.0.53\n", "", "1.1.1.1 1.0.0.1"},
      {"nameserver 127.0.0.53\n", "nameserver 10.77.0.1\n",
       "configuration error: invalid userspace gateway DNS server: 10.77.0.1"},
      {"nameserver 127.0.0.53\n", std::string(65'537, '#'),
       "configuration error: system DNS configuration exceeds 64 KiB"},
  };
  for (const auto& c : cases) {
    std::ofstream(system_file, std::ios::binary | std::ios::trunc) << c.system;
    // Clears what the previous case left, or the case without a stub file would read old
    // upstreams. Removing a file that is not there is no error.
    std::filesystem::remove(stub_file);
    // An empty string still counts as a value here, so that case creates an empty file instead of
    // none.
    if (c.stub) std::ofstream(stub_file, std::ios::binary | std::ios::trunc) << *c.stub;
    EXPECT_EQ(list_text(dns::resolve_servers({}, system_file, stub_file)), c.expected)
        << c.system << " / " << c.stub.value_or("(none)").substr(0, 40);
  }
}

TEST(GatewayDnsServers, ValidationRefusesOnlyTheGatewayMulticastAndUnspecified) {
  const std::pair<const char*, bool> cases[] = {
      {"224.0.0.1", false}, {"239.255.255.255", false}, {"0.0.0.0", false}, {"255.255.255.255", false},
      {"10.77.0.0", false}, {"10.77.0.255", false},     {"10.77.1.1", true},  {"127.0.0.1", true},
      {"192.168.1.1", true}, {"::", false},              {"ff02::fb", false},  {"fd3a:51c8:92b4::53", false},
      {"fd3a:51c8:92b4:1::53", true}, {"::1", true},     {"fe80::1", true},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(dns::validate_server(*platform::net::parse_ip(text)).has_value(), valid) << text;
  // Each server becomes a destination on port 53, in list order and in both families.
  EXPECT_EQ(dns::egress_destinations(addresses({"9.9.9.9", "fd00::53"})),
            (std::vector<platform::net::SocketAddr>{{*platform::net::parse_ip("9.9.9.9"), 53},
                                                    {*platform::net::parse_ip("fd00::53"), 53}}));
}

TEST(GatewayDnsEmptyAaaa, OnlyAOneQuestionAaaaQueryGetsTheEmptyAnswer) {
  const WireBytes with_edns = DnsWriter(0x1234, home_lan::WIRE_RD).question(home_lan::wire_name("nas.home.arpa"), 28).opt(1232).bytes();
  const auto answer = dns::empty_aaaa_response(with_edns);
  ASSERT_TRUE(answer);
  // The expected answer is the query without its OPT record, which is 11 bytes: root name 1, type
  // 2, class 2, TTL 4 and length 2.
  WireBytes expected(with_edns.begin(), with_edns.end() - 11);
  // 0x81 is QR with the query's RD kept; 0x80 in the next byte is RA with response code 0.
  expected[2] = 0x81;
  expected[3] = 0x80;
  // The low byte of the additional count, which must fall to zero along with the removed OPT
  // record.
  expected[11] = 0;
  EXPECT_EQ(*answer, expected);
  // Without RD, the class left as it is, a compressed name: still answered.
  const WireBytes plain = DnsWriter(1, 0).question(home_lan::wire_name("a.b"), 28, 3).bytes();
  auto no_recursion = dns::empty_aaaa_response(plain);
  ASSERT_TRUE(no_recursion);
  // QR alone: RD is copied from the query, not set by the answer.
  EXPECT_EQ((*no_recursion)[2], 0x80);
  // The name is a pointer to offset 12, its own position just after the header. Following it would
  // never reach an end, so the answer must not depend on resolving the name.
  const WireBytes pointer = home_lan::concat({DnsWriter(2, 0).counts(1, 0, 0, 0).bytes(), home_lan::wire_pointer(12),
                                              WireBytes{0, 28, 0, 1}});
  EXPECT_TRUE(dns::empty_aaaa_response(pointer));
  // In order: type A instead of AAAA, two questions, a message that is already a response, a label
  // length of 64 (the limit is 63), a label that promises three bytes and has two, a class cut to
  // one byte, and 11 bytes where a header needs 12.
  const WireBytes refused[] = {
      DnsWriter(3, home_lan::WIRE_RD).question(home_lan::wire_name("nas.home.arpa"), 1).bytes(),
      DnsWriter(4, 0).question(home_lan::wire_name("a"), 28).question(home_lan::wire_name("b"), 28).bytes(),
      DnsWriter(5, home_lan::WIRE_QR).question(home_lan::wire_name("a"), 28).bytes(),
      home_lan::concat({DnsWriter(6, 0).counts(1, 0, 0, 0).bytes(), WireBytes{64, 'a', 0, 0, 28, 0, 1}}),
      home_lan::concat({DnsWriter(7, 0).counts(1, 0, 0, 0).bytes(), WireBytes{3, 'a', 'b'}}),
      home_lan::concat({DnsWriter(8, 0).counts(1, 0, 0, 0).bytes(), WireBytes{0, 0, 28, 0}}),
      WireBytes(11, 0),
  };
  for (const auto& query : refused) EXPECT_FALSE(dns::empty_aaaa_response(query));
}

// Scripted servers on port 53 of loopback addresses no other live set uses.
struct UpstreamServers {
  std::vector<std::unique_ptr<ScriptedUdpResolver>> servers;
  std::shared_ptr<const std::vector<IpAddr>> addresses;

  // Script k answers on address k of the list, so a test can tell its servers apart by position.
  // Binding port 53 normally takes privileges, so the tests ask for the private network before
  // they build this.
  explicit UpstreamServers(std::vector<home_lan::ResolverScript> scripts) {
    std::vector<IpAddr> list;
    // Static, so successive sets in one process get different addresses. It runs from 2 to 250 and
    // then starts again at 2.
    static std::uint8_t next_octet = 2;
    for (auto& script : scripts) {
      const IpAddr address = IpAddr::v4(127, 0, 1, next_octet);
      next_octet = next_octet >= 250 ? 2 : next_octet + 1;
      const int fd = home_lan::bind_udp({address, 53});
      EXPECT_GE(fd, 0);
      servers.push_back(std::make_unique<ScriptedUdpResolver>(fd, std::move(script)));
      list.push_back(address);
    }
    addresses = std::make_shared<const std::vector<IpAddr>>(std::move(list));
  }
};

// Gives every query one reply with the given flags after the delay. The flags also carry the
// response code in their low four bits, as in WIRE_RA | 3 for NXDOMAIN.
home_lan::ResolverScript answering(std::uint16_t flags, std::chrono::milliseconds delay, bool with_record = false) {
  return [=](const WireBytes& query, std::size_t) {
    WireBytes reply = home_lan::reply_to(query, flags);
    if (with_record) {
      reply = home_lan::concat({reply, home_lan::wire_pointer(12), WireBytes{0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 1}});
      reply[7] = 1;
    }
    return std::vector<ScriptedDatagram>{{reply, delay}};
  };
}

// The query is still received and counted; only the reply is left out.
home_lan::ResolverScript silent() {
  return [](const WireBytes&, std::size_t) { return std::vector<ScriptedDatagram>{}; };
}

// The race's result; `waited` gets how long it took on the runtime's clock.
std::optional<WireBytes> race(const UpstreamServers& upstream, const WireBytes& query, bool virtual_clock = false,
                              platform::Duration* waited = nullptr) {
  auto body = [&]() -> rt::Task<std::optional<WireBytes>> {
    // Never cancelled here, so the race ends by its replies or its own time limit.
    rt::CancellationToken cancellation;
    const platform::Instant start = rt::now();
    auto racing = query_dns_upstreams(upstream.addresses, query, 1500, cancellation);
    auto result = co_await std::move(racing);
    if (waited) *waited = rt::now() - start;
    co_return result;
  };
  return virtual_clock ? test_support::run_on_virtual_clock(body) : test_support::run_current_thread(body);
}

// 0xff stands for no reply or one too short; a real code has four bits and cannot equal it.
std::uint8_t rcode(const std::optional<WireBytes>& reply) { return reply && reply->size() > 3 ? (*reply)[3] & 0x0f : 0xff; }

TEST(GatewayDnsUpstreams, TheBestResponseWinsTheRace) {
  TEST_NEEDS_PRIVATE_NETWORK();
  const WireBytes query = home_lan::wire_query(0x4242, "nas.home.arpa", 1);
  const auto ra = home_lan::WIRE_RA;
  {
    // NXDOMAIN at once, records later: the records.
    UpstreamServers upstream({answering(ra | 3, 0ms), answering(ra, 300ms, true)});
    const auto reply = race(upstream, query);
    ASSERT_TRUE(reply);
    EXPECT_EQ(rcode(reply), 0);
    // The low byte of the answer count: the reply with the record won although it came 300 ms
    // after the negative one.
    EXPECT_EQ((*reply)[7], 1);
  }
  {
    // NXDOMAIN and SERVFAIL: the unusable one, once both are in.
    UpstreamServers upstream({answering(ra | 3, 0ms), answering(ra | 2, 200ms)});
    EXPECT_EQ(rcode(race(upstream, query)), 2);
  }
  {
    // An empty success counts as negative only with a sign of authority; a truncated reply is
    // unusable even with records; a lone negative reaches the device.
    UpstreamServers unusable({answering(0, 0ms), answering(ra | 3, 100ms)});
    // Without RA the empty success is unusable, so its code 0 is returned rather than the
    // NXDOMAIN's 3.
    EXPECT_EQ(rcode(race(unusable, query)), 0);
    UpstreamServers negative({answering(ra, 0ms), answering(ra | 2, 100ms)});
    // The same empty success with RA is negative, so the later SERVFAIL, code 2, is preferred.
    EXPECT_EQ(rcode(race(negative, query)), 2);
    UpstreamServers truncated({answering(home_lan::WIRE_TC, 0ms, true), answering(ra | 3, 100ms)});
    const auto reply = race(truncated, query);
    ASSERT_TRUE(reply);
    EXPECT_NE((*reply)[2] & 0x02, 0);  // TC: unusable wins over the negative one
  }
  {
    // Another ID, another question, QR clear: that server is out of the race.
    const auto wrong_id = [](const WireBytes& q, std::size_t) {
      WireBytes reply = home_lan::reply_to(q, home_lan::WIRE_RA);
      // Turns ID 0x4242 into 0x4243. The correct reply sent 100 ms later must not count any more,
      // because the first mismatch already removed this server.
      reply[1] ^= 1;
      return std::vector<ScriptedDatagram>{{reply}, {home_lan::reply_to(q, home_lan::WIRE_RA), 100ms}};
    };
    const auto other_question = [](const WireBytes&, std::size_t) {
      // Uses the race's own ID, so the question is the only thing that differs.
      return std::vector<ScriptedDatagram>{{home_lan::reply_to(home_lan::wire_query(0x4242, "media.home.arpa", 1))}};
    };
    const auto not_a_response = [](const WireBytes& q, std::size_t) {
      return std::vector<ScriptedDatagram>{{q}};
    };
    UpstreamServers upstream({wrong_id, other_question, not_a_response});
    EXPECT_FALSE(race(upstream, query));
  }
}

TEST(GatewayDnsUpstreams, SilentServersGiveNothingAfterFiveSeconds) {
  TEST_NEEDS_PRIVATE_NETWORK();
  UpstreamServers upstream({silent(), silent()});
  const WireBytes query = home_lan::wire_query(7, "nas.home.arpa", 1);
  platform::Duration waited{};
  EXPECT_FALSE(race(upstream, query, true, &waited));
  // An exact comparison is possible because the race runs on the virtual clock.
  EXPECT_EQ(waited, std::chrono::duration_cast<platform::Duration>(5s));
  // Shows that both servers were really asked, so the empty result comes from their silence and
  // not from queries that were never sent.
  for (const auto& server : upstream.servers) EXPECT_TRUE(server->wait_for_queries(1, 10s));
}

}  // namespace mesh_vpn::userspace_gateway::dns_upstream_tests
