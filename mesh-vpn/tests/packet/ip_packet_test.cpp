// IpPacket::parse, is_mdns_query and the queue flow key, as tables of packets.

#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "packet/ip_packet.hpp"
#include "packet_fixtures.hpp"
#include "test_support/allocation_counter.hpp"

namespace mesh_vpn::packet {
namespace {

using namespace testing;  // the packet builders
using queue_flow::PortPair;
using queue_flow::QueueFlow;

// Feeds hand-built IPv4 and IPv6 packets to the parser and compares what comes back with the
// address, error text or flow key written beside each packet. Each table entry starts from a
// packet the builders make correct and then breaks a chosen rule, sometimes two at once to show
// which is reported first. The table from parse_cases serves two tests: one checks the verdicts,
// the other takes the accepted entries and checks that handling them allocates nothing. A parsed
// packet points into the vector it was read from, so the tests keep that vector alive while they
// use the result.
Bytes with_checksum_off_by_one(Bytes packet) {
  put_u16(packet, 10, static_cast<std::uint16_t>(get_u16(packet, 10) + 1));
  return packet;
}

// Rewrites the whole first byte, so ihl must fit in four bits or it would disturb the version
// nibble. The checksum is computed again afterwards; otherwise a refusal could come from the stale
// checksum instead of the header length. With ihl 15 the named header is 60 bytes, and the
// checksum then covers just the bytes the packet has.
Bytes with_ihl(Bytes packet, std::uint8_t ihl) {
  packet[0] = static_cast<std::uint8_t>(0x40 | ihl);
  refresh_ipv4_checksum(packet);
  return packet;
}

// The bytes after the first stay zero, so the version and header-length nibbles in `first` are the
// sole content. For length 0 the result is empty and `first` is ignored, since there is no byte to
// write.
Bytes of_length(std::size_t length, std::uint8_t first) {
  Bytes out(length, 0);
  if (length > 0) out[0] = first;
  return out;
}

// An IPv4 TCP packet of exactly `length` bytes.
Bytes ipv4_tcp_of_length(std::size_t length) {
  // 20 bytes of IPv4 header and 20 of TCP are taken off to get the payload: 1281 gives 1241. A
  // length below 40 would wrap around in the unsigned subtraction, so callers must ask for at
  // least 40.
  return ipv4("10.77.0.2", "192.168.1.20", TCP, tcp(40000, 80, ACK, 5, length - 40));
}

// One packet with its verdict. `error` holds the bare text of the rule, without the prefix that
// to_string puts before it, and an empty text stands for acceptance.
struct ParseCase {
  std::string name;
  Bytes bytes;
  std::uint16_t mtu = 1500;
  std::string error;  // empty: accepted
};

// Builds the table anew on each call and returns it by value, so a caller that keeps views into
// the packets must also keep the returned vector.
std::vector<ParseCase> parse_cases() {
  // A valid 32-byte packet: 20 of IPv4 header, 8 of UDP header and 4 of payload. The helpers below
  // take their packet by value, so each case damages its own copy.
  const Bytes udp_v4 = ipv4("10.77.0.2", "192.168.1.20", UDP, udp(5000, 6000));
  Bytes ipv6_length_mismatch = ipv6("fd3a:51c8:92b4::2", "fd12::20", UDP, udp(5000, 6000));
  // Bytes 4 and 5 hold the IPv6 payload length. 12 payload bytes follow the header, so the field
  // now declares 13.
  put_u16(ipv6_length_mismatch, 4, static_cast<std::uint16_t>(get_u16(ipv6_length_mismatch, 4) + 1));
  Bytes ipv4_19 = of_length(19, 0x45);
  // Header length 4 words, or 16 bytes, which would fit into the 19 bytes present. The packet is
  // still expected to count as too short, so the size is held against the 20-byte minimum before
  // the header-length field is judged.
  ipv4_19[0] = 0x44;
  return {
      // The MTU rule comes first, whatever else is wrong.
      {"over the MTU", ipv4_tcp_of_length(1281), 1280, "length 1281 exceeds MTU 1280"},
      {"exactly the MTU", ipv4_tcp_of_length(1280), 1280, ""},
      {"over the MTU and of no version", of_length(1281, 0x50), 1280, "length 1281 exceeds MTU 1280"},
      {"empty", {}, 1500, "unknown IP version"},
      {"version 5", of_length(40, 0x50), 1500, "unknown IP version"},
      {"version 0", of_length(40, 0x05), 1500, "unknown IP version"},
      // IPv4 header rules, in order.
      {"19-byte IPv4 with header length 16", ipv4_19, 1500, "IPv4 packet is shorter than its header"},
      {"IPv4 header length 16", with_ihl(udp_v4, 4), 1500, "invalid IPv4 header length"},
      {"IPv4 header longer than the packet", with_ihl(udp_v4, 15), 1500, "invalid IPv4 header length"},
      {"IPv4 trailing byte", with_trailing_byte(udp_v4), 1500, "declared IPv4 length does not match packet length"},
      {"IPv4 trailing byte and wrong checksum", with_trailing_byte(with_checksum_off_by_one(udp_v4)), 1500,
       "declared IPv4 length does not match packet length"},
      {"IPv4 checksum off by one", with_checksum_off_by_one(udp_v4), 1500, "invalid IPv4 header checksum"},
      {"IPv4 checksum off by one from loopback",
       with_checksum_off_by_one(ipv4("127.0.0.1", "192.168.1.20", UDP, udp(1, 2))), 1500,
       "invalid IPv4 header checksum"},
      {"IPv4 with an option word", ipv4("10.77.0.2", "192.168.1.20", TCP, tcp(1, 2, SYN), {.option_words = 1}), 1500,
       ""},
      {"IPv4 fragment", ipv4("10.77.0.2", "192.168.1.20", UDP, udp(1, 2), {.fragment_field = MORE_FRAGMENTS}), 1500,
       ""},
      // IPv4 addresses.
      {"IPv4 source loopback", ipv4("127.0.0.1", "192.168.1.20", UDP, udp(1, 2)), 1500,
       "invalid source address 127.0.0.1"},
      {"IPv4 source broadcast", ipv4("255.255.255.255", "192.168.1.20", UDP, udp(1, 2)), 1500,
       "invalid source address 255.255.255.255"},
      {"IPv4 source multicast", ipv4("224.0.0.1", "192.168.1.20", UDP, udp(1, 2)), 1500,
       "invalid source address 224.0.0.1"},
      {"IPv4 source 239.255.255.255", ipv4("239.255.255.255", "192.168.1.20", UDP, udp(1, 2)), 1500,
       "invalid source address 239.255.255.255"},
      {"IPv4 source unspecified", ipv4("0.0.0.0", "192.168.1.20", UDP, udp(1, 2)), 1500,
       "invalid source address 0.0.0.0"},
      {"IPv4 source 240.0.0.1", ipv4("240.0.0.1", "192.168.1.20", UDP, udp(1, 2)), 1500, ""},
      {"IPv4 source and destination both invalid", ipv4("127.0.0.1", "0.0.0.0", UDP, udp(1, 2)), 1500,
       "invalid source address 127.0.0.1"},
      {"IPv4 destination loopback", ipv4("10.77.0.2", "127.0.0.1", UDP, udp(1, 2)), 1500, ""},
      {"IPv4 destination broadcast", ipv4("10.77.0.2", "255.255.255.255", UDP, udp(1, 2)), 1500,
       "invalid destination address 255.255.255.255"},
      {"IPv4 destination unspecified", ipv4("10.77.0.2", "0.0.0.0", UDP, udp(1, 2)), 1500,
       "invalid destination address 0.0.0.0"},
      {"IPv4 destination multicast", ipv4("10.77.0.2", "239.1.2.3", UDP, udp(1, 2)), 1500,
       "invalid destination address 239.1.2.3"},
      // mDNS queries are the one multicast destination let through.
      {"mDNS query", ipv4("10.77.0.2", "224.0.0.251", UDP, udp(5353, 5353)), 1500, ""},
      {"mDNS query from another port", ipv4("10.77.0.2", "224.0.0.251", UDP, udp(40000, 5353)), 1500, ""},
      {"mDNS query with don't-fragment",
       ipv4("10.77.0.2", "224.0.0.251", UDP, udp(5353, 5353), {.fragment_field = DONT_FRAGMENT}), 1500, ""},
      {"mDNS query after an option word",
       ipv4("10.77.0.2", "224.0.0.251", UDP, udp(5353, 5353), {.option_words = 1}), 1500, ""},
      {"mDNS group on port 5354", ipv4("10.77.0.2", "224.0.0.251", UDP, udp(5353, 5354)), 1500,
       "invalid destination address 224.0.0.251"},
      {"all-hosts group on port 5353", ipv4("10.77.0.2", "224.0.0.1", UDP, udp(5353, 5353)), 1500,
       "invalid destination address 224.0.0.1"},
      {"mDNS group over TCP", ipv4("10.77.0.2", "224.0.0.251", TCP, tcp(5353, 5353, SYN)), 1500,
       "invalid destination address 224.0.0.251"},
      {"first fragment of an mDNS query",
       ipv4("10.77.0.2", "224.0.0.251", UDP, udp(5353, 5353), {.fragment_field = MORE_FRAGMENTS}), 1500,
       "invalid destination address 224.0.0.251"},
      {"later fragment of an mDNS query",
       ipv4("10.77.0.2", "224.0.0.251", UDP, udp(5353, 5353), {.fragment_field = 0x0001}), 1500,
       "invalid destination address 224.0.0.251"},
      // IPv6.
      {"39-byte IPv6", of_length(39, 0x60), 1500, "IPv6 packet is shorter than its header"},
      {"IPv6 payload length one more", ipv6_length_mismatch, 1500, "declared IPv6 length does not match packet length"},
      {"IPv6 trailing byte", with_trailing_byte(ipv6("fd3a:51c8:92b4::2", "fd12::20", UDP, udp(1, 2))), 1500,
       "declared IPv6 length does not match packet length"},
      {"IPv6 header only", ipv6("fd3a:51c8:92b4::2", "fd12::20", 59, {}), 1500, ""},
      {"IPv6 source link-local", ipv6("fe80::1", "fd12::20", UDP, udp(1, 2)), 1500, ""},
      {"IPv6 source loopback", ipv6("::1", "fd12::20", UDP, udp(1, 2)), 1500, "invalid source address ::1"},
      {"IPv6 source multicast", ipv6("ff02::1", "fd12::20", UDP, udp(1, 2)), 1500, "invalid source address ff02::1"},
      {"IPv6 source unspecified", ipv6("::", "fd12::20", UDP, udp(1, 2)), 1500, "invalid source address ::"},
      {"IPv6 source and destination both invalid", ipv6("::1", "::", UDP, udp(1, 2)), 1500,
       "invalid source address ::1"},
      {"IPv6 destination loopback", ipv6("fd3a:51c8:92b4::2", "::1", UDP, udp(1, 2)), 1500, ""},
      {"IPv6 destination link-local", ipv6("fd3a:51c8:92b4::2", "fe80::20", UDP, udp(1, 2)), 1500, ""},
      {"IPv6 destination unspecified", ipv6("fd3a:51c8:92b4::2", "::", UDP, udp(1, 2)), 1500,
       "invalid destination address ::"},
      {"IPv6 destination multicast", ipv6("fd3a:51c8:92b4::2", "ff05::2", UDP, udp(1, 2)), 1500,
       "invalid destination address ff05::2"},
      {"IPv6 mDNS query", ipv6("fd3a:51c8:92b4::2", "ff02::fb", UDP, udp(5353, 5353)), 1500, ""},
      {"IPv6 mDNS query with no payload", ipv6("fd3a:51c8:92b4::2", "ff02::fb", UDP, udp(5353, 5353, 0)), 1500, ""},
      {"IPv6 mDNS group on port 53", ipv6("fd3a:51c8:92b4::2", "ff02::fb", UDP, udp(5353, 53)), 1500,
       "invalid destination address ff02::fb"},
      {"IPv6 mDNS query behind hop-by-hop options",
       ipv6("fd3a:51c8:92b4::2", "ff02::fb", 0, hop_by_hop(UDP, udp(5353, 5353))), 1500,
       "invalid destination address ff02::fb"},
  };
}

TEST(IpPacketParseTest, RulesAndTheirOrder) {
  // The loop keeps the temporary table alive until it ends, which the views held by `parsed`
  // depend on.
  for (const ParseCase& c : parse_cases()) {
    SCOPED_TRACE(c.name);
    auto parsed = IpPacket::parse(c.bytes, c.mtu);
    if (c.error.empty()) {
      // An assertion that stops the test, because the next lines read through `parsed`. A case
      // that fails here therefore also leaves the later entries unchecked.
      ASSERT_TRUE(parsed) << to_string(parsed.error());
      EXPECT_EQ(parsed->length(), c.bytes.size());
      EXPECT_EQ(parsed->bytes().data(), c.bytes.data());  // a view, not a copy
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().kind(), VpnError::Kind::Packet);
      EXPECT_EQ(parsed.error().text(), c.error);
      // The prefix belongs to to_string; text() above returns the rule's wording alone. Checking
      // both keeps a change to either one from passing unnoticed.
      EXPECT_EQ(to_string(parsed.error()), "IP packet rejected: " + c.error);
    }
  }
}

TEST(IpPacketParseTest, ReadsTheAddressesOfEitherFamily) {
  // Two option words make the header 28 bytes long. The addresses must still be read from bytes 12
  // and 16, as options follow them.
  const Bytes v4 = ipv4("10.77.0.2", "192.168.1.20", TCP, tcp(1, 2, SYN), {.option_words = 2});
  auto parsed_v4 = IpPacket::parse(v4, 1500);
  ASSERT_TRUE(parsed_v4);
  EXPECT_EQ(parsed_v4->source(), address("10.77.0.2"));
  EXPECT_EQ(parsed_v4->destination(), address("192.168.1.20"));
  // Here the addresses are 16 bytes each and start at bytes 8 and 24, so reading with the IPv4
  // offsets would give wrong values.
  const Bytes v6 = ipv6("fd3a:51c8:92b4::2", "2001:db8::20", TCP, tcp(1, 2, SYN));
  auto parsed_v6 = IpPacket::parse(v6, 1500);
  ASSERT_TRUE(parsed_v6);
  EXPECT_EQ(parsed_v6->source(), address("fd3a:51c8:92b4::2"));
  EXPECT_EQ(parsed_v6->destination(), address("2001:db8::20"));
}

// Calls is_mdns_query directly with bytes that parse would refuse for their length. The function
// thus has to check its own bounds and may not count on an earlier parse.
TEST(IpPacketParseTest, MdnsQueryNeedsTheWholeUdpDestinationPort) {
  // Too short to hold the port: 27 bytes of IPv4, 47 of IPv6.
  Bytes v4 = ipv4("10.77.0.2", "224.0.0.251", UDP, udp(5353, 5353, 0));
  // The whole packet is 20 + 8 = 28 bytes, so one byte of the UDP header goes missing. Bytes 22
  // and 23, the destination port, are still there, so the expected refusal rests on the incomplete
  // UDP header.
  v4.resize(27);
  EXPECT_FALSE(is_mdns_query(v4, address("224.0.0.251")));
  Bytes v6 = ipv6("fd3a:51c8:92b4::2", "ff02::fb", UDP, udp(5353, 5353, 0));
  // The same cut for IPv6: 40 + 8 = 48 bytes, less one.
  v6.resize(47);
  EXPECT_FALSE(is_mdns_query(v6, address("ff02::fb")));
  // The header length decides where the port is read; one that leaves no room for it fails.
  Bytes options = ipv4("10.77.0.2", "224.0.0.251", UDP, udp(5353, 5353, 0), {.option_words = 1});
  // The counterpart to the refusal below: with the true 24-byte header the UDP header fills bytes
  // 24 to 31 and the packet is recognised. Just the first byte changes after this.
  EXPECT_TRUE(is_mdns_query(options, address("224.0.0.251")));
  options[0] = 0x4f;  // 60-byte header in a 32-byte packet
  EXPECT_FALSE(is_mdns_query(options, address("224.0.0.251")));
}

// The protocol and ports a flow key should carry. Absent ports mean that the packet is accepted
// but its transport header can't be relied on for a key.
struct FlowCase {
  std::string name;
  Bytes bytes;
  std::optional<std::uint8_t> protocol;
  std::optional<PortPair> ports;
};

// Each packet here must pass parse, even those with a damaged TCP or UDP header. Such damage does
// not refuse the packet; it leaves the ports out of the key, while the protocol stays.
TEST(QueueFlowTest, ProtocolAndPortsOnlyWhereTheHeadersHold) {
  // TCP needs a data offset of at least 5 words that ends within the segment: 4 words is too few,
  // 6 words on a 20-byte segment passes its end, and 6 on a 24-byte one holds. UDP needs its
  // length field to agree: 16 bytes declared as 20 lose their ports. A first fragment does contain
  // its ports, yet they are withheld as for later fragments, so the pieces of one datagram do not
  // get different keys. IPv6 extension headers are not walked, so the hop-by-hop case keeps
  // protocol 0.
  const FlowCase cases[] = {
      {"TCP", ipv4("10.77.0.2", "192.168.1.20", TCP, tcp(40000, 443, SYN)), TCP, PortPair{40000, 443}},
      {"TCP after an option word", ipv4("10.77.0.2", "192.168.1.20", TCP, tcp(40000, 443, SYN), {.option_words = 1}),
       TCP, PortPair{40000, 443}},
      {"TCP with data offset 4", ipv4("10.77.0.2", "192.168.1.20", TCP, tcp(40000, 443, SYN, 4)), TCP, std::nullopt},
      {"TCP with an option word", ipv4("10.77.0.2", "192.168.1.20", TCP, tcp(40000, 443, SYN, 6)), TCP,
       PortPair{40000, 443}},
      {"TCP whose data offset passes its end",
       ipv4("10.77.0.2", "192.168.1.20", TCP, with_data_offset(tcp(40000, 443, SYN), 6)), TCP, std::nullopt},
      {"TCP of 19 bytes", ipv4("10.77.0.2", "192.168.1.20", TCP, Bytes(19, 0)), TCP, std::nullopt},
      {"UDP", ipv4("10.77.0.2", "192.168.1.20", UDP, udp(5000, 53)), UDP, PortPair{5000, 53}},
      {"UDP whose length field disagrees", ipv4("10.77.0.2", "192.168.1.20", UDP, udp(5000, 53, 8, 20)), UDP,
       std::nullopt},
      {"UDP of 7 bytes", ipv4("10.77.0.2", "192.168.1.20", UDP, Bytes(7, 0)), UDP, std::nullopt},
      {"first fragment", ipv4("10.77.0.2", "192.168.1.20", TCP, tcp(40000, 443, SYN), {.fragment_field = MORE_FRAGMENTS}),
       TCP, std::nullopt},
      {"later fragment", ipv4("10.77.0.2", "192.168.1.20", UDP, udp(1, 2), {.fragment_field = 0x0010}), UDP,
       std::nullopt},
      {"don't-fragment only", ipv4("10.77.0.2", "192.168.1.20", UDP, udp(1, 2), {.fragment_field = DONT_FRAGMENT}),
       UDP, PortPair{1, 2}},
      {"ICMP", ipv4("10.77.0.2", "192.168.1.20", ICMP, icmp(8)), ICMP, std::nullopt},
      {"IPv6 UDP", ipv6("fd3a:51c8:92b4::2", "fd12::20", UDP, udp(5000, 53)), UDP, PortPair{5000, 53}},
      {"IPv6 TCP", ipv6("fd3a:51c8:92b4::2", "fd12::20", TCP, tcp(40000, 22, ACK)), TCP, PortPair{40000, 22}},
      {"IPv6 hop-by-hop before UDP", ipv6("fd3a:51c8:92b4::2", "fd12::20", 0, hop_by_hop(UDP, udp(1, 2))),
       std::uint8_t{0}, std::nullopt},
      {"ICMPv6", ipv6("fd3a:51c8:92b4::2", "fd12::20", ICMPV6, icmp(128)), ICMPV6, std::nullopt},
  };
  for (const FlowCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = IpPacket::parse(c.bytes, 1500);
    ASSERT_TRUE(parsed) << to_string(parsed.error());
    const QueueFlow flow = parsed->queue_flow();
    EXPECT_EQ(flow.source, parsed->source());
    EXPECT_EQ(flow.destination, parsed->destination());
    EXPECT_EQ(flow.protocol, c.protocol);
    EXPECT_EQ(flow.ports, c.ports);
  }
}

// Checks which differences separate two keys, first with == and then through the hash map, where
// the hash and the equality have to agree.
TEST(QueueFlowTest, OneDirectionOfAConnectionIsOneKey) {
  const Bytes first = ipv4("10.77.0.2", "192.168.1.20", TCP, tcp(40000, 443, SYN));
  const Bytes later = ipv4("10.77.0.2", "192.168.1.20", TCP, tcp(40000, 443, ACK, 5, 100));
  const Bytes reply = ipv4("192.168.1.20", "10.77.0.2", TCP, tcp(443, 40000, SYN | ACK));
  const Bytes other_port = ipv4("10.77.0.2", "192.168.1.20", TCP, tcp(40001, 443, SYN));
  // 0x0008 is a non-zero fragment offset, so this key has the addresses and protocol of `first`
  // but no ports.
  const Bytes no_ports = ipv4("10.77.0.2", "192.168.1.20", TCP, tcp(40000, 443, SYN), {.fragment_field = 0x0008});
  const Bytes udp_same_ports = ipv4("10.77.0.2", "192.168.1.20", UDP, udp(40000, 443));
  // The key is returned by value and may outlive the parsed packet, which is gone when the lambda
  // returns.
  const auto flow = [](const Bytes& bytes) { return IpPacket::parse(bytes, 1500).value().queue_flow(); };

  EXPECT_EQ(flow(first), flow(later));
  EXPECT_NE(flow(first), flow(reply));
  EXPECT_EQ(flow(reply).source, flow(first).destination);
  const QueueFlow distinct[] = {flow(first), flow(reply), flow(other_port), flow(no_ports), flow(udp_same_ports)};
  std::unordered_map<QueueFlow, int, queue_flow::QueueFlowHash> buckets;
  for (const QueueFlow& key : distinct) ++buckets[key];
  // `later` has other flags and a payload but the same addresses, protocol and ports, so it must
  // land on the entry of `first`: five entries, one of them counted twice.
  ++buckets[flow(later)];
  // Checked before the lookup on the next line, because operator[] would insert a key it did not
  // find.
  EXPECT_EQ(buckets.size(), 5u);
  EXPECT_EQ(buckets[flow(first)], 2);
  // Absent fields are told apart from present zeros.
  QueueFlow absent{.source = address("10.77.0.2"), .destination = address("10.77.0.1"), .protocol = {}, .ports = {}};
  QueueFlow zeros = absent;
  // 0 is a real protocol value, as the hop-by-hop case above shows, so an absent protocol must not
  // be written to the key as a plain zero.
  zeros.protocol = 0;
  zeros.ports = PortPair{0, 0};
  EXPECT_NE(absent.key_bytes(), zeros.key_bytes());
  // An IPv4 address and its IPv4-mapped IPv6 form are different keys.
  QueueFlow mapped = absent;
  mapped.source = address("::ffff:10.77.0.2");
  EXPECT_NE(absent.key_bytes(), mapped.key_bytes());
}

TEST(IpPacketParseTest, AcceptedPacketsAllocateNothing) {
  std::vector<Bytes> accepted;
  for (const ParseCase& c : parse_cases()) {
    // The bytes are copied out because the table is destroyed when this loop ends.
    if (c.error.empty()) accepted.push_back(c.bytes);
  }
  // Keeps the loop below from passing on an empty or shrunken list. The table has exactly 15
  // accepted entries, so removing one or turning it into a refusal fails here.
  ASSERT_GE(accepted.size(), 15u);
  for (const Bytes& bytes : accepted) {
    // The counted stretch runs from here through parsing, the flow key, its bytes and the mDNS
    // check. The difference is taken before the later comparisons, so what those allocate does not
    // count.
    const auto before = test_support::allocations_on_this_thread();
    auto parsed = IpPacket::parse(bytes, 1500);
    ASSERT_TRUE(parsed);
    const QueueFlow flow = parsed->queue_flow();
    const auto key = flow.key_bytes();
    const bool mdns = is_mdns_query(bytes, parsed->destination());
    EXPECT_EQ(test_support::allocations_on_this_thread() - before, 0u);
    EXPECT_EQ(flow.source, parsed->source());
    // The key opens with the address family, which is what separates an IPv4 address from its
    // mapped IPv6 form.
    EXPECT_EQ(key[0], static_cast<std::uint8_t>(parsed->source().family()));
    // Of the accepted packets, exactly those to a multicast group are mDNS queries.
    const auto first = parsed->destination().bytes()[0];
    EXPECT_EQ(mdns, parsed->destination().is_v4() ? first >= 224 && first <= 239 : first == 0xff);
  }
}

}  // namespace
}  // namespace mesh_vpn::packet
