// The shared gateway's mDNS bridge: recognising a device's question, framing answers for
// the device, the ".local" answers built from the system resolver's addresses, and the
// bridge itself against avahi-daemon and a scripted responder in the test home network.

#include "userspace_gateway/mdns/bridge.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "home_lan/dns_wire.hpp"
#include "home_lan/gtest.hpp"
#include "home_lan/mdns_responder.hpp"
#include "netstack_brastack/udp.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/net_namespace.hpp"
#include "test_support/private_network.hpp"
#include "test_support/runtime.hpp"

namespace mesh_vpn::userspace_gateway::mdns {
namespace mdns_bridge_tests {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using home_lan::WireBytes;
using platform::net::IpAddr;
using platform::net::SocketAddr;

// The device's two endpoints: the tests frame questions as coming from here and expect the answers
// to be addressed back here, with the family of the question deciding which one.
const SocketAddr DEVICE_V4{IpAddr::v4(10, 77, 0, 2), 40000};
const SocketAddr DEVICE_V6{IpAddr::v6_groups({0xfd3a, 0x51c8, 0x92b4, 0, 0, 0, 0, 2}), 40000};
const IpAddr RESPONDER_V4 = IpAddr::v4(192, 168, 77, 20);
const IpAddr RESPONDER_V6 = IpAddr::v6_groups({0xfd77, 0x77, 0, 0, 0, 0, 0, 0x20});

// Wraps a payload in a complete IP and UDP packet with the stack's own writer, so the tests start
// from well-formed packets and damage single bytes afterwards. When the writer refuses, the test
// is marked failed and empty bytes come back, so the caller runs on without dereferencing nothing.
WireBytes ip_udp(const WireBytes& payload, const SocketAddr& from, const SocketAddr& to) {
  auto packet = netstack_brastack::udp::WriteHalf::build(payload, from, to);
  EXPECT_TRUE(packet.has_value());
  return packet ? *packet : WireBytes{};
}

// Starts from one valid question and changes a single property per case, so a wrong verdict points
// at the check concerned. The damaged copies keep the old checksums.
TEST(GatewayMdnsMessages, OnlyQuestionsToTheGroupsPort5353AreQueries) {
  const WireBytes question = home_lan::wire_query(7, "printer.local", 1);
  const SocketAddr group_v4{MDNS_GROUP_V4, 5353};
  const SocketAddr group_v6{MDNS_GROUP_V6, 5353};
  WireBytes answer = question;
  // The top bit of the third DNS header byte is QR; setting it turns the question into a response
  // while the rest of the message stays the same.
  answer[2] |= 0x80;
  const WireBytes v4 = ip_udp(question, DEVICE_V4, group_v4);
  WireBytes trailing = v4;  // bytes after the UDP length are not the question's
  trailing.push_back(0xee);
  WireBytes udp_too_long = v4;
  // The IPv4 header takes 20 bytes and the UDP length is at bytes 4 and 5 of the UDP header, so
  // this raises its low byte: the datagram now claims one byte more than the packet holds.
  udp_too_long[20 + 5] += 1;
  WireBytes tcp = v4;
  // Byte 9 of the IPv4 header is the protocol number, and 6 is TCP.
  tcp[9] = 6;
  WireBytes long_header = v4;
  // 0x4f keeps version 4 but gives a header length of 15 words, 60 bytes, so the UDP header would
  // have to begin at byte 60.
  long_header[0] = 0x4f;
  struct Case {
    const char* name;
    WireBytes packet;
    bool query;
  };
  // The 11-byte payload is one short of a DNS header. The last row is 48 bytes, the size of an
  // IPv6 and a UDP header together, so it is the version nibble and not shortness that rules it
  // out.
  const Case cases[] = {
      {"IPv4 question", v4, true},
      {"IPv6 question", ip_udp(question, DEVICE_V6, group_v6), true},
      {"trailing bytes", trailing, true},
      {"an answer (QR set)", ip_udp(answer, DEVICE_V4, group_v4), false},
      {"11-byte payload", ip_udp(WireBytes(question.begin(), question.begin() + 11), DEVICE_V4, group_v4), false},
      {"port 5354", ip_udp(question, DEVICE_V4, {MDNS_GROUP_V4, 5354}), false},
      {"unicast destination", ip_udp(question, DEVICE_V4, {RESPONDER_V4, 5353}), false},
      {"UDP length past the packet", udp_too_long, false},
      {"TCP", tcp, false},
      {"header longer than the packet leaves room for", long_header, false},
      {"empty", {}, false},
      {"version 5", WireBytes(48, 0x50), false},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_query(c.packet);
    EXPECT_EQ(parsed.has_value(), c.query) << c.name;
    // Contents are compared just for packets that should parse and did; a wrong verdict has
    // already been reported by the line above.
    if (!parsed || !c.query) continue;
    // For the "trailing bytes" case this shows that the payload is cut at the UDP length: the
    // extra 0xee must not appear in it.
    EXPECT_EQ(parsed->payload, question) << c.name;
    EXPECT_EQ(parsed->source, parsed->ipv6 ? DEVICE_V6 : DEVICE_V4) << c.name;
    EXPECT_EQ(parsed->destination, parsed->ipv6 ? group_v6 : group_v4) << c.name;
  }
}

// Checks the largest payload that fits and the next one up. IPv4 and UDP headers take 28 bytes, so
// 1472 fills an MTU of 1500 exactly and 1473 does not fit; with IPv6 they take 48, so the edge is
// 1452. The last two rows pair a responder and a device of different families with a payload of
// just 12 bytes, so size cannot be the reason for the refusal.
TEST(GatewayMdnsMessages, AnswersAreFramedForTheDeviceWithinTheMtu) {
  struct Case {
    IpAddr responder;
    SocketAddr device;
    std::size_t payload;
    bool framed;
  };
  const Case cases[] = {
      {RESPONDER_V4, DEVICE_V4, 1472, true}, {RESPONDER_V4, DEVICE_V4, 1473, false},
      {RESPONDER_V6, DEVICE_V6, 1452, true}, {RESPONDER_V6, DEVICE_V6, 1453, false},
      {RESPONDER_V4, DEVICE_V6, 12, false},  {RESPONDER_V6, DEVICE_V4, 12, false},
  };
  for (const auto& c : cases) {
    const WireBytes payload(c.payload, 0xab);
    const auto packet = build_response(c.responder, c.device, payload, 1500);
    EXPECT_EQ(packet.has_value(), c.framed) << c.payload;
    if (!packet || !c.framed) continue;
    // The stack's own reader checks both checksums and the lengths.
    const auto datagram = netstack_brastack::udp::ReadHalf::decode(*packet);
    ASSERT_TRUE(datagram.has_value()) << c.payload;
    EXPECT_EQ(datagram->source, (SocketAddr{c.responder, 5353}));
    EXPECT_EQ(datagram->destination, c.device);
    EXPECT_EQ(datagram->payload, payload);
    // The TTL is byte 8 of an IPv4 header and the hop limit byte 7 of an IPv6 header. mDNS answers
    // are sent with 255.
    EXPECT_EQ((*packet)[c.responder.is_v4() ? 8 : 7], 255);  // TTL, hop limit
  }
  // With the MTU out of the way the 16-bit length still sets a bound: 65508 + 28 is 65536, one
  // more than the field can hold.
  EXPECT_FALSE(build_response(RESPONDER_V4, DEVICE_V4, WireBytes(65'508), 65'535).has_value());
}

// Builds a one-question query with recursion desired. The class defaults to 1 (IN); the tests pass
// another to set the unicast-response bit or a foreign class.
WireBytes question_of(std::string_view name, std::uint16_t qtype, std::uint16_t qclass = 1) {
  home_lan::DnsWriter writer(0x1234, home_lan::WIRE_RD);
  writer.question(home_lan::wire_name(name), qtype, qclass);
  return writer.bytes();
}

TEST(GatewayMdnsMessages, LocalHostQuestionsAreOneInQuestionForANameUnderLocal) {
  WireBytes two_questions = question_of("printer.local", 1);
  // Byte 5 is the low byte of the question count, so the header now promises two questions while
  // one follows.
  two_questions[5] = 2;
  WireBytes answer = question_of("printer.local", 1);
  answer[2] |= 0x80;
  home_lan::DnsWriter compressed(1, 0);
  // The pointer leads to offset 12, which is where this very name starts, right after the header.
  // Following it would go round for ever, so the query has to be turned down at the pointer.
  compressed.raw(home_lan::wire_labels("printer")).raw(home_lan::wire_pointer(12));
  WireBytes compressed_query = compressed.counts(1, 0, 0, 0).bytes();
  // Type A and class IN, written by hand after the raw name, so that the name is all that is
  // unusual about this query.
  compressed_query.insert(compressed_query.end(), {0, 1, 0, 1});
  const WireBytes full = question_of("printer.local", 28);
  // Cuts off the two bytes of the class; the name and the type are still whole.
  WireBytes no_class(full.begin(), full.end() - 2);
  struct Case {
    const char* label;
    WireBytes query;
    std::optional<std::string> name;
  };
  // The name comes back in the case the device used, though ".local" is matched without regard to
  // case. In class 0x8001 the top bit is the mDNS request for a unicast reply and the rest is IN,
  // so it is accepted. "printer.locals" guards against matching ".local" as a mere piece of text
  // instead of a whole label.
  const Case cases[] = {
      {"plain", question_of("printer.local", 1), "printer.local"},
      {"any case", question_of("PRINTER.LOCAL", 28), "PRINTER.LOCAL"},
      {"unicast-response bit", question_of("nas.local", 1, 0x8001), "nas.local"},
      {"class CH", question_of("printer.local", 1, 3), std::nullopt},
      {"another domain", question_of("printer.home.arpa", 1), std::nullopt},
      {"a longer last label", question_of("printer.locals", 1), std::nullopt},
      {"two questions", two_questions, std::nullopt},
      {"an answer", answer, std::nullopt},
      {"a compressed name", compressed_query, std::nullopt},
      {"no class", no_class, std::nullopt},
      {"no question", WireBytes(12, 0), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto question = local_host_question(c.query);
    EXPECT_EQ(question.has_value(), c.name.has_value()) << c.label;
    if (!question || !c.name) continue;
    EXPECT_EQ(question->name, *c.name) << c.label;
    // In the accepted queries nothing follows the class, so the end of the question is the end of
    // the message. The answer builder's output is later read from this offset.
    EXPECT_EQ(question->question_end, c.query.size()) << c.label;
  }
}

// The answer records' addresses, "A/120 192.168.77.20" each, or "none".
std::string records_of(const std::vector<std::uint8_t>& answer, std::size_t question_end) {
  home_lan::WireHeader header;
  if (!home_lan::read_wire_header(answer, header)) return "unreadable";
  // The header's counts go into the text as they stand, so a count that disagrees with the records
  // that follow shows up in the comparison.
  std::string out = "flags=" + std::to_string(header.flags) + " an=" + std::to_string(header.ancount) +
                    " ar=" + std::to_string(header.arcount);
  std::size_t at = question_end;
  // Each record has 12 bytes before its data: a 2-byte name pointer, type and class of 2 each, a
  // 4-byte TTL and a 2-byte data length.
  for (std::uint16_t i = 0; i < header.ancount && at + 12 <= answer.size(); ++i) {
    // 0xC0 0x0C is a compression pointer to offset 12, the question's name. A record that names
    // its owner in another way gets a "!" in the text and so cannot equal an expected string.
    const bool pointer = answer[at] == 0xC0 && answer[at + 1] == 0x0C;
    const std::uint16_t type = static_cast<std::uint16_t>(answer[at + 2] << 8 | answer[at + 3]);
    const std::uint32_t ttl = static_cast<std::uint32_t>(answer[at + 6] << 24 | answer[at + 7] << 16 |
                                                         answer[at + 8] << 8 | answer[at + 9]);
    const std::size_t length = static_cast<std::size_t>(answer[at + 10] << 8 | answer[at + 11]);
    platform::net::V6Octets octets{};
    std::copy_n(answer.begin() + static_cast<std::ptrdiff_t>(at + 12), length, octets.begin());
    const IpAddr address = length == 4 ? IpAddr::v4(octets[0], octets[1], octets[2], octets[3]) : IpAddr::v6(octets);
    out += std::string(" ") + (pointer ? "" : "!") + (type == 1 ? "A/" : "AAAA/") + std::to_string(ttl) + " " +
           platform::net::to_string(address);
    // An A record advances by 16 bytes, an AAAA record by 28.
    at += 12 + length;
  }
  // The records must end exactly where the message ends; bytes left over, or a record cut short,
  // make the text differ.
  if (at != answer.size()) out += " trailing";
  return out;
}

// Compares whole answers as text for each question type. Type 255 asks for everything and gets
// both families; type 15 has no matching address and still gets an answer, with no records. The
// query with an OPT record shows that the answer is built from the question alone: its additional
// count is 0.
TEST(GatewayMdnsMessages, LocalAnswersCarryTheAddressesOfTheQuestionsType) {
  const std::vector<IpAddr> found = {IpAddr::v4(192, 168, 77, 20), IpAddr::v4(192, 168, 77, 21), RESPONDER_V6};
  home_lan::DnsWriter with_opt(0x1234, home_lan::WIRE_RD);
  with_opt.question(home_lan::wire_name("printer.local"), 1).opt(1232);
  struct Case {
    WireBytes query;
    std::uint16_t mtu;
    std::string records;
  };
  // flags 33152: QR, RD and RA.
  const Case cases[] = {
      {question_of("printer.local", 1), 1500, "flags=33152 an=2 ar=0 A/120 192.168.77.20 A/120 192.168.77.21"},
      {question_of("printer.local", 28), 1500, "flags=33152 an=1 ar=0 AAAA/120 fd77:77::20"},
      {question_of("printer.local", 255), 1500,
       "flags=33152 an=3 ar=0 A/120 192.168.77.20 A/120 192.168.77.21 AAAA/120 fd77:77::20"},
      {question_of("printer.local", 15), 1500, "flags=33152 an=0 ar=0"},
      {with_opt.bytes(), 1500, "flags=33152 an=2 ar=0 A/120 192.168.77.20 A/120 192.168.77.21"},
      // 31 bytes of question and 16 per A record: the budget (MTU - 48) holds one.
      {question_of("printer.local", 1), 48 + 31 + 16 + 12, "flags=33152 an=1 ar=0 A/120 192.168.77.20"},
  };
  // The last row traced: the MTU is 107, so the budget is 59 bytes. The question and one A record
  // take 47, a second would make 63, and it is left out without the whole answer being refused.
  for (const auto& c : cases) {
    const auto question = local_host_question(c.query);
    ASSERT_TRUE(question.has_value());
    const auto answer = build_local_dns_response(c.query, *question, found, c.mtu);
    ASSERT_TRUE(answer.has_value()) << c.records;
    EXPECT_EQ(records_of(*answer, question->question_end), c.records);
  }
  const WireBytes query = question_of("printer.local", 1);
  const auto question = local_host_question(query);
  // A budget of 30 bytes is one less than the question itself, so there is no answer at all.
  EXPECT_FALSE(build_local_dns_response(query, *question, found, 48 + 30).has_value());
  WireBytes no_rd = query;
  // Clears the recursion-desired bit. The question found in the original query still applies,
  // since its offsets did not move. The flags drop from 33152 (0x8180) to 32896 (0x8080): RD is
  // copied from the query, while QR and RA stay set.
  no_rd[2] = 0;
  EXPECT_EQ(records_of(*build_local_dns_response(no_rd, *question, {}, 1500), question->question_end),
            "flags=32896 an=0 ar=0");
}

// Runs the resolving step with a scripted lookup and turns its three outcomes into text: an error,
// no answer, or the records. An empty lookup gives "not answered" here, although the builder
// called directly with no addresses makes an empty answer.
TEST(GatewayMdnsMessages, LocalResolutionSortsTheAddressesOnceAndPassesFailuresOn) {
  struct Case {
    const char* label;
    WireBytes query;
    std::expected<std::vector<IpAddr>, std::string> found;
    std::string outcome;
  };
  const IpAddr a = IpAddr::v4(192, 168, 77, 20);
  const IpAddr b = IpAddr::v4(192, 168, 77, 3);
  // The first row holds one address twice and lists the IPv6 one first; the answer has it once,
  // with IPv4 before IPv6 and .3 before .20. In the "not local" row the lookup would succeed, so
  // it is the name that stops the answer.
  const Case cases[] = {
      {"sorted once", question_of("printer.local", 255), std::vector<IpAddr>{RESPONDER_V6, a, b, a},
       "flags=33152 an=3 ar=0 A/120 192.168.77.3 A/120 192.168.77.20 AAAA/120 fd77:77::20"},
      {"nothing found", question_of("printer.local", 1), std::vector<IpAddr>{}, "not answered"},
      {"not local", question_of("nas.home.arpa", 1), std::vector<IpAddr>{a}, "not answered"},
      {"lookup failed", question_of("printer.local", 1), std::unexpected(std::string("Name or service not known")),
       "error Name or service not known"},
  };
  for (const auto& c : cases) {
    const auto found = c.found;
    // The lookup holds its own copy of the scripted result and ignores the name it is given.
    HostLookup lookup = [found](const std::string&) { return found; };
    const WireBytes query = c.query;
    const std::string outcome = test_support::run_current_thread([&]() -> rt::Task<std::string> {
      auto resolving = resolve_local_dns_query(query, 1500, lookup);
      auto resolved = co_await std::move(resolving);
      if (!resolved) co_return "error " + resolved.error();
      if (!*resolved) co_return std::string("not answered");
      co_return records_of(**resolved, local_host_question(query)->question_end);
    });
    EXPECT_EQ(outcome, c.outcome) << c.label;
  }
}

// Multicast leaves the test's namespace by the home network's interface while it lives (the
// bridge names no interface: the host's routes choose one).
struct MulticastRoutes {
  explicit MulticastRoutes(const std::string& interface) : interface_(interface) {
    // "replace" also works when a route is already there, and "&&" makes ok false if either
    // command fails. The IPv6 route goes into table local, which Linux consults before the main
    // table.
    ok = test_support::run_command("ip route replace 224.0.0.0/4 dev " + interface +
                                   " && ip -6 route replace multicast ff02::fb/128 dev " + interface + " table local");
  }
  // The tests declare this after the home network, so it is destroyed first, while the interface
  // its routes name is still up. The two routes are removed by separate commands, so a failure of
  // one does not keep the other.
  ~MulticastRoutes() {
    (void)test_support::run_command("ip route del 224.0.0.0/4 dev " + interface_);
    (void)test_support::run_command("ip -6 route del multicast ff02::fb/128 dev " + interface_ + " table local");
  }
  bool ok = false;

 private:
  std::string interface_;
};

// Runs the bridge on `packets` and collects what comes back until `quiet` passes without
// an answer.
std::vector<netstack_brastack::udp::Datagram> bridge_answers(std::vector<WireBytes> packets,
                                                             platform::Duration quiet = 3s) {
  // Everything runs on one thread: the bridge is a spawned task that reads from one channel and
  // writes to the other, and makes progress while this coroutine waits. All packets are handed
  // over before the first answer is read, so early answers wait in their channel.
  return test_support::run_current_thread([&]() -> rt::Task<std::vector<netstack_brastack::udp::Datagram>> {
    rt::CancellationToken cancellation;
    auto query_channel = rt::mpsc::channel<Packet>(BRIDGE_QUEUE);
    auto answer_channel = rt::mpsc::channel<Packet>(BRIDGE_QUEUE);
    auto bridge = rt::spawn(forward(std::move(query_channel.second), std::move(answer_channel.first), 1500,
                                    cancellation));
    for (auto& packet : packets) {
      auto sending = query_channel.first.send(std::move(packet));
      (void)co_await std::move(sending);
    }
    std::vector<netstack_brastack::udp::Datagram> answers;
    for (;;) {
      auto next = answer_channel.second.recv();
      // The wait starts anew for every answer, so `quiet` is the gap after the latest one and not
      // a bound on the whole run. A test whose responder stays silent must choose it longer than
      // the bridge's own wait.
      auto got = co_await rt::timeout(quiet, std::move(next));
      // Ends on the timeout (no result) and also when the bridge has closed its channel (a result
      // without a packet).
      if (!got || !*got) break;
      // A packet the stack's reader cannot decode is left out, so the callers' counts are of
      // well-formed datagrams.
      auto datagram = netstack_brastack::udp::ReadHalf::decode(**got);
      if (datagram) answers.push_back(std::move(*datagram));
    }
    // The query sender is still open here, so it is the cancellation that tells the bridge to
    // stop. Waiting for the task afterwards lets it finish before the channels go away.
    cancellation.cancel();
    (void)co_await std::move(bridge);
    co_return answers;
  });
}

TEST(GatewayMdnsBridge, AvahiAnswersADevicesQuestionAsAUnicastReply) {
  TEST_NEEDS_PRIVATE_NETWORK();
  HOME_LAN_START(lan);
  MulticastRoutes routes(lan->host_interface());
  ASSERT_TRUE(routes.ok);
  const WireBytes question = home_lan::wire_query(0x5151, "printer.local", 1);
  std::vector<WireBytes> packets;
  packets.push_back(ip_udp(question, DEVICE_V4, {MDNS_GROUP_V4, 5353}));
  // avahi-daemon may still be probing its names: ask until it answers.
  std::vector<netstack_brastack::udp::Datagram> answers;
  // Each call gets a copy of the packets and a new bridge. An attempt without an answer lasts the
  // 3 s of quiet, so ten of them wait about 30 s.
  for (int attempt = 0; attempt < 10 && answers.empty(); ++attempt) answers = bridge_answers(packets);
  ASSERT_EQ(answers.size(), 1u) << lan->server_logs();
  EXPECT_EQ(answers[0].destination, DEVICE_V4);
  EXPECT_EQ(answers[0].source.port, 5353);
  EXPECT_TRUE(lan->network_ipv4().contains(answers[0].source.ip));  // one of lan0's addresses
  home_lan::WireHeader header;
  ASSERT_TRUE(home_lan::read_wire_header(answers[0].payload, header));
  EXPECT_EQ(header.id, 0x5151);
  EXPECT_GE(header.ancount, 1);
  // The answer holds the name's address.
  const auto& payload = answers[0].payload;
  // Looks for the four raw address bytes anywhere in the payload, so the test does not depend on
  // where avahi-daemon puts the record.
  const auto address = RESPONDER_V4.bytes();
  EXPECT_NE(std::search(payload.begin(), payload.end(), address.begin(), address.end()), payload.end());
}

// Every question draws three unsuitable replies before the good ones. The unsuitable ones must not
// be forwarded, and they must not use up the sixteen places either: for question 2, sixteen of the
// twenty good replies are still expected after them.
TEST(GatewayMdnsBridge, OnlyFittingRepliesAreForwardedAndAtMostSixteen) {
  TEST_NEEDS_PRIVATE_NETWORK();
  HOME_LAN_START(lan, home_lan::HomeLanOptions{.local_names = {}});
  MulticastRoutes routes(lan->host_interface());
  ASSERT_TRUE(routes.ok);
  const auto script = [&](const home_lan::MdnsQuestionSeen& seen) {
    std::vector<home_lan::MdnsReply> replies;
    WireBytes reply = seen.bytes;
    reply[2] |= 0x80;
    WireBytes other_id = reply;
    // Flips the high byte of the id and leaves the low one, so a leaked reply would be counted
    // under its own question below and spoil that count.
    other_id[0] ^= 0xff;
    // Byte 1 is the low byte of the query id, which is 1, 2 or 3 here; id 2 is the question that
    // gets twenty good replies.
    const bool many = seen.bytes[1] == 2;
    replies.push_back({reply, std::nullopt, 5354});  // wrong port
    replies.push_back({other_id});                   // another question's
    replies.push_back({seen.bytes});                 // not an answer
    for (int i = 0; i < (many ? 20 : 1); ++i) replies.push_back({reply});
    return replies;
  };
  auto responder = home_lan::ScriptedMdnsResponder::start(*lan, script);
  ASSERT_TRUE(responder) << responder.error();
  std::vector<WireBytes> packets;
  packets.push_back(ip_udp(home_lan::wire_query(1, "one.local", 1), DEVICE_V4, {MDNS_GROUP_V4, 5353}));
  packets.push_back(ip_udp(home_lan::wire_query(2, "many.local", 1), DEVICE_V4, {MDNS_GROUP_V4, 5353}));
  packets.push_back(ip_udp(home_lan::wire_query(3, "six.local", 28), DEVICE_V6, {MDNS_GROUP_V6, 5353}));
  const auto answers = bridge_answers(packets);
  std::map<std::uint8_t, std::size_t> per_question;
  for (const auto& answer : answers) {
    ASSERT_GE(answer.payload.size(), 12u);
    // Groups by the low id byte, as the script does, because answers to different questions may
    // arrive in any order.
    per_question[answer.payload[1]] += 1;
    EXPECT_EQ(answer.source.port, 5353);
    EXPECT_EQ(answer.destination, answer.payload[1] == 3 ? DEVICE_V6 : DEVICE_V4);
  }
  EXPECT_EQ(per_question[1], 1u);
  EXPECT_EQ(per_question[2], 16u);
  EXPECT_EQ(per_question[3], 1u);
}

// One response and then 33 questions go in. The response is refused and takes no place, 32
// questions are sent on, and the last one finds the bridge full because none of the others has
// been answered.
TEST(GatewayMdnsBridge, UnparsableAndExcessQuestionsAreDroppedWithAWarning) {
  TEST_NEEDS_PRIVATE_NETWORK();
  HOME_LAN_START(lan, home_lan::HomeLanOptions{.local_names = {}});
  MulticastRoutes routes(lan->host_interface());
  ASSERT_TRUE(routes.ok);
  auto responder = home_lan::ScriptedMdnsResponder::start(*lan, [](const home_lan::MdnsQuestionSeen&) {
    return std::vector<home_lan::MdnsReply>{};  // silent: every question waits its 2 s
  });
  ASSERT_TRUE(responder) << responder.error();
  // Capturing starts before the bridge runs, so both warnings fall within it.
  test_support::CapturedLog log("mesh_vpn::userspace_gateway::mdns=warn");
  std::vector<WireBytes> packets;
  WireBytes answer = home_lan::wire_query(9, "x.local", 1);
  answer[2] |= 0x80;
  packets.push_back(ip_udp(answer, DEVICE_V4, {MDNS_GROUP_V4, 5353}));
  for (std::uint16_t id = 0; id < 33; ++id) {
    packets.push_back(ip_udp(home_lan::wire_query(id, "x.local", 1), DEVICE_V4, {MDNS_GROUP_V4, 5353}));
  }
  // The quiet time of 2.5 s is longer than the 2 s each question waits, so an empty result covers
  // the questions' whole life.
  EXPECT_TRUE(bridge_answers(packets, 2500ms).empty());
  EXPECT_TRUE((*responder)->wait_for_questions(32, 5000ms));
  // The wait above is satisfied by 32 questions; this checks that the 33rd did not go out as well.
  EXPECT_EQ((*responder)->questions().size(), 32u);
  const auto lines = log.lines();
  // Whole lines are counted, so the level, the module and the text must match, and each warning
  // must appear once.
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "WARN mesh_vpn::userspace_gateway::mdns invalid mDNS query reached userspace bridge"),
            1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "WARN mesh_vpn::userspace_gateway::mdns mDNS query capacity reached"),
            1);
}

}  // namespace mdns_bridge_tests
}  // namespace mesh_vpn::userspace_gateway::mdns
