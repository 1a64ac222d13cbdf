// What the interface answers by itself: resets, ICMP echo replies and errors, and which
// packets it refuses.

#include <gtest/gtest.h>

#include "../support/harness.hpp"
#include "test_support/captured_log.hpp"

namespace brastack_test {
namespace interface_test {

using time::Duration;
using wire::ip::Address;
using wire::ip::Ipv4Address;
using wire::ip::Ipv6Address;

const Address V6_PEER = Ipv6Address::of(0xfd3a, 0x51c8, 0x92b4, 0, 0, 0, 0, 2);
const Address V6_HOST = Ipv6Address::of(0x2001, 0xdb8, 0, 0, 0, 0, 0, 10);

// Injects one packet, polls once and hands back what was sent, so an empty result means that the
// interface kept silent.
std::vector<Sent> deliver(Harness& h, std::vector<std::uint8_t> packet) {
  h.inject_bytes(std::move(packet));
  return h.poll();
}

// The ICMP type of a reply.
std::uint8_t icmp_type(const Sent& sent) {
  // Goes by the reply's own header length, so it works for both families: byte 20 behind a plain
  // IPv4 header, byte 40 behind an IPv6 one.
  return sent.bytes[sent.ip.header_len()];
}

// Answering a reset with a reset could keep two hosts at it without end. So a SYN that no socket
// claims draws a reset with the addresses swapped, and an RST in its place draws nothing.
TEST(InterfaceIngress, UnclaimedSegmentsAreResetButResetsAreNot) {
  for (const bool v6 : {false, true}) {
    Harness h;
    // The harness addresses its segments with these two members, so setting them moves the whole
    // exchange to IPv6.
    if (v6) {
      h.peer_address = V6_PEER;
      h.local_address = V6_HOST;
    }
    auto syn = h.segment(h.peer_isn, std::nullopt, wire::tcp::Control::Syn);
    auto sent = h.send(syn);
    ASSERT_EQ(sent.size(), 1u) << v6;
    EXPECT_EQ(sent[0].tcp->control, wire::tcp::Control::Rst);
    EXPECT_EQ(sent[0].ip.src_addr(), h.local_address);
    EXPECT_EQ(sent[0].ip.dst_addr(), h.peer_address);
    EXPECT_TRUE(h.send(h.segment(h.peer_isn, std::nullopt, wire::tcp::Control::Rst)).empty()) << v6;
  }
}

TEST(InterfaceIngress, UnspecifiedSourcesDifferByFamily) {
  test_support::CapturedLog log("brastack::iface=debug");
  Harness h;
  // IPv4 from 0.0.0.0 is processed, but no reset goes to it.
  h.inject_from(Ipv4Address::of(0, 0, 0, 0), h.local_address,
                h.segment(h.peer_isn, std::nullopt, wire::tcp::Control::Syn));
  EXPECT_TRUE(h.poll().empty());
  EXPECT_TRUE(deliver(h, echo_request(Ipv4Address::of(0, 0, 0, 0), h.local_address)).empty());
  // IPv6 from :: is dropped outright.
  EXPECT_TRUE(deliver(h, echo_request(wire::ip::IPV6_UNSPECIFIED, V6_HOST)).empty());
  // All three packets end in silence, which cannot tell a dropped packet from one that was
  // processed without a reply. The log line shows that the IPv6 one was refused for its source.
  const auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "DEBUG brastack::iface::interface::ipv6 non-unicast source address"),
            lines.end());
}

TEST(InterfaceIngress, Ipv4DestinationsAndEchoReplies) {
  test_support::CapturedLog log("brastack::iface=trace");
  Harness h;
  const Address peer = h.peer_address;
  EXPECT_TRUE(deliver(h, echo_request(peer, Ipv4Address::of(239, 1, 2, 3))).empty());
  // Silence alone would prove little, since an accepted group gets no reply either, as the end of
  // this test shows. The log line proves the refusal.
  const auto lines = log.lines();
  EXPECT_NE(
      std::find(
          lines.begin(), lines.end(),
          "TRACE brastack::iface::interface::ipv4 Rejecting IPv4 packet; 239.1.2.3 is not a unicast address"),
      lines.end());
  // Echo to any unicast address is answered from that address; to the broadcast, from 0.0.0.1.
  auto unicast = deliver(h, echo_request(peer, Ipv4Address::of(8, 8, 8, 8)));
  ASSERT_EQ(unicast.size(), 1u);
  EXPECT_EQ(unicast[0].ip.src_addr(), Address(Ipv4Address::of(8, 8, 8, 8)));
  EXPECT_EQ(icmp_type(unicast[0]), wire::icmpv4::TYPE_ECHO_REPLY);
  // A broadcast address cannot serve as a source, so here the reply cannot simply swap the two
  // addresses of the request.
  auto broadcast = deliver(h, echo_request(peer, wire::ip::IPV4_BROADCAST));
  ASSERT_EQ(broadcast.size(), 1u);
  EXPECT_EQ(broadcast[0].ip.src_addr(), Address(Ipv4Address::of(0, 0, 0, 1)));
  // Accepted, but a multicast group gets no reply.
  EXPECT_TRUE(deliver(h, echo_request(peer, wire::ip::IPV4_MULTICAST_ALL_SYSTEMS)).empty());
}

TEST(InterfaceIngress, PortAndProtocolUnreachable) {
  Harness h;
  const Address peer = h.peer_address;
  auto port = deliver(h, udp_datagram(peer, Ipv4Address::of(192, 168, 1, 1)));
  ASSERT_EQ(port.size(), 1u);
  EXPECT_EQ(icmp_type(port[0]), wire::icmpv4::TYPE_DST_UNREACHABLE);
  // The ICMP code follows the type, so it is byte 21 behind an IPv4 header and byte 41 behind an
  // IPv6 one.
  EXPECT_EQ(port[0].bytes[21], wire::icmpv4::UNREACHABLE_PORT);
  // Errors are not sent for broadcasts, or one datagram could draw an answer from every host on
  // the link.
  EXPECT_TRUE(deliver(h, udp_datagram(peer, wire::ip::IPV4_BROADCAST)).empty());

  auto v6_port = deliver(h, udp_datagram(V6_PEER, V6_HOST));
  ASSERT_EQ(v6_port.size(), 1u);
  EXPECT_EQ(icmp_type(v6_port[0]), wire::icmpv6::TYPE_DST_UNREACHABLE);
  EXPECT_EQ(v6_port[0].bytes[41], wire::icmpv6::UNREACHABLE_PORT);

  // More than an error may quote, so the reply reaches its cap. The sum below comes to 576 bytes,
  // the datagram size every IPv4 host has to accept.
  const std::vector<std::uint8_t> gre(1000, 0x77);
  auto protocol = deliver(h, ip_packet(peer, Ipv4Address::of(192, 168, 1, 1), 47, gre));
  ASSERT_EQ(protocol.size(), 1u);
  EXPECT_EQ(protocol[0].bytes[21], wire::icmpv4::UNREACHABLE_PROTOCOL);
  // 20 + 8 + 20 quoted header + 528 quoted bytes.
  EXPECT_EQ(protocol[0].bytes.size(), 20u + 8 + 20 + 528);
}

// The top two bits of the type tell a node what to do with an option it does not know: 00 skips
// it, 01 drops the packet silently, 10 drops and reports it, and 11 reports only if the
// destination is not multicast. So 0x1e gets through to an echo reply, 0x40 and 0x63 vanish, and
// 0xc0 draws a report for the unicast destination alone.
TEST(InterfaceIngress, HopByHopOptionsActByTheirHighBits) {
  struct Case {
    std::uint8_t type;
    bool multicast;
    std::optional<std::uint8_t> reply_type;
  };
  const Case cases[] = {
      {0x80, false, wire::icmpv6::TYPE_PARAM_PROBLEM},
      {0xc0, false, wire::icmpv6::TYPE_PARAM_PROBLEM},
      {0xc0, true, std::nullopt},
      {0x40, false, std::nullopt},
      {0x1e, false, wire::icmpv6::TYPE_ECHO_REPLY},
      {0x63, false, std::nullopt},
  };
  for (const Case& c : cases) {
    Harness h;
    const Address destination = c.multicast ? Address(wire::ip::IPV6_LINK_LOCAL_ALL_NODES) : V6_HOST;
    auto sent = deliver(h, hop_by_hop(c.type, V6_PEER, destination));
    ASSERT_EQ(sent.size(), c.reply_type ? 1u : 0u) << int(c.type);
    if (!c.reply_type) continue;
    EXPECT_EQ(icmp_type(sent[0]), *c.reply_type) << int(c.type);
    if (*c.reply_type == wire::icmpv6::TYPE_PARAM_PROBLEM) {
      EXPECT_EQ(sent[0].bytes[41], wire::icmpv6::PARAM_UNRECOGNIZED_OPTION);
      // The pointer field takes bytes 4 to 7 of the ICMPv6 message, hence 40 + 4. The value 40 is
      // the offset just behind the fixed IPv6 header of the packet complained about.
      EXPECT_EQ(wire::read_u32(sent[0].bytes, 44), 40u);
    }
  }
}

// The IPv6 side of the unknown protocol case: where IPv4 answers with a destination unreachable,
// IPv6 answers with a parameter problem.
TEST(InterfaceIngress, AnUnknownNextHeaderGetsAParameterProblem) {
  Harness h;
  const std::vector<std::uint8_t> options(8, 0);
  auto sent = deliver(h, ip_packet(V6_PEER, V6_HOST, 60, options));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(icmp_type(sent[0]), wire::icmpv6::TYPE_PARAM_PROBLEM);
  EXPECT_EQ(sent[0].bytes[41], wire::icmpv6::PARAM_UNRECOGNIZED_NEXT_HEADER);
  EXPECT_EQ(wire::read_u32(sent[0].bytes, 44), 40u);
}

// The 100 bytes asked for and their headers exceed the MTU of 100 in both families, yet only the
// IPv4 reply is held back.
TEST(InterfaceEgress, Ipv4AboveTheMtuIsNotSentIpv6Is) {
  Harness h(64, 100);
  EXPECT_TRUE(deliver(h, echo_request(h.peer_address, h.local_address, 100)).empty());
  // A reply dropped for its size must give back the room it reserved in the device, or each such
  // drop would leave less for later packets.
  EXPECT_EQ(h.device.reserved(), 0u);
  EXPECT_EQ(deliver(h, echo_request(V6_PEER, V6_HOST, 100)).size(), 1u);
}

// A request is taken from the device only when there is room for an answer. The first poll
// therefore leaves it in inbound, and the second, with the slot free again, takes and answers it.
TEST(InterfaceEgress, AFullDeviceTakesNoInputAndSendsNothing) {
  Harness h(1);
  h.device.outbound.push_back({0x45});  // the queue's one slot is taken
  h.inject_bytes(echo_request(h.peer_address, h.local_address));
  h.iface.poll(h.now, h.device, h.sockets);
  EXPECT_EQ(h.device.inbound.size(), 1u);
  h.device.outbound.clear();
  h.iface.poll(h.now, h.device, h.sockets);
  EXPECT_TRUE(h.device.inbound.empty());
  EXPECT_EQ(h.device.outbound.size(), 1u);
}

// Sockets that always have a datagram to send, behind a device with room for fewer packets
// than sockets: each poll takes up where the last one ran out, so every socket gets the
// same share and none waits for ever behind the ones in earlier slots.
TEST(InterfaceEgress, AFullDeviceSharesItsRoomAmongAllSockets) {
  struct Case {
    std::size_t room;
    std::size_t sockets;
  };
  for (const Case c : {Case{2, 3}, Case{1, 4}, Case{3, 5}}) {
    Harness h(c.room);
    std::vector<iface::SocketHandle> handles;
    for (std::size_t i = 0; i < c.sockets; ++i) {
      socket::udp::Socket udp(socket::udp::PacketBuffer(4, 64), socket::udp::PacketBuffer(4, 64));
      ASSERT_TRUE(udp.bind({std::nullopt, static_cast<std::uint16_t>(1000 + i)}));
      handles.push_back(h.sockets.add(std::move(udp)));
    }
    // As many polls as sockets send room times sockets datagrams in all, so an equal share is
    // exactly room each. With room 2 and 3 sockets, three polls send six datagrams, two from each
    // socket.
    std::vector<std::size_t> sent_by(c.sockets, 0);
    for (std::size_t poll = 0; poll < c.sockets; ++poll) {
      const std::uint8_t data[1] = {7};
      for (const auto handle : handles) {
        auto& udp = h.sockets.get<socket::udp::Socket>(handle);
        // Fills the queue until it refuses more, so no socket runs dry and loses its turn for want
        // of data.
        while (udp.send_slice(data, {{Address(Ipv4Address::of(10, 77, 0, 2)), 9}, std::nullopt})) {
        }
      }
      // The sockets are bound to ports from 1000 up, so the source port less 1000 is the socket's
      // index.
      for (const Sent& sent : h.poll()) ++sent_by[wire::read_u16(sent.bytes, 20) - 1000];
    }
    EXPECT_EQ(sent_by, std::vector<std::size_t>(c.sockets, c.room)) << c.room << " for " << c.sockets;
  }
}

TEST(InterfaceEgress, APacketForTheUnspecifiedAddressIsDroppedWithALogLine) {
  test_support::CapturedLog log("brastack::iface::interface=error");
  Harness h;
  auto& inner = h.iface.inner();
  for (const Address& nobody : {Address(Ipv4Address::of(0, 0, 0, 0)), Address(wire::ip::IPV6_UNSPECIFIED)}) {
    const Address source = nobody.is_ipv4() ? Address(Ipv4Address::of(0, 0, 0, 1)) : V6_HOST;
    const auto protocol = nobody.is_ipv4() ? wire::ip::PROTOCOL_ICMP : wire::ip::PROTOCOL_ICMPV6;
    // The declared length of 8 is that of an echo reply without data. The payload starts out as
    // ICMPv4 and is replaced below for IPv6, so that it agrees with the protocol in the IP header.
    iface::Packet packet{wire::ip::Repr::make(source, nobody, protocol, 8, 64),
                         wire::icmpv4::Repr(wire::icmpv4::EchoReply{7, 1, {}})};
    if (!nobody.is_ipv4()) packet.payload = wire::icmpv6::Repr(wire::icmpv6::EchoReply{7, 1, {}});
    // The token holds a reserved slot in the device and moves into dispatch_ip, which must release
    // the slot even though it sends nothing.
    auto token = phy::transmit(h.device);
    ASSERT_TRUE(token);
    inner.dispatch_ip(std::move(*token), packet);
    EXPECT_TRUE(h.device.outbound.empty()) << nobody.to_string();
    EXPECT_EQ(h.device.reserved(), 0u) << nobody.to_string();
  }
  EXPECT_EQ(moved_drop_counters(DropStats{}, h.iface.drops()),
            std::vector<std::string>{"tx_unspecified_destination +2"});
  const auto lines = log.lines();
  // Only the first line is checked, because the message is rate-limited and the second drop need
  // not log one.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "ERROR brastack::iface::interface dropping a packet for the unspecified address");
}

// RFC 6724 rules 1, 2 and 8 as this stack weighs them, in address order.
TEST(InterfaceSource, Ipv6SourceSelection) {
  using wire::ip::Cidr;
  // Sets the first three groups and the last and leaves zeros between, so the cases can vary the
  // network and the host separately.
  const auto v6 = [](std::uint16_t a, std::uint16_t b, std::uint16_t c, std::uint16_t h) {
    return Address(Ipv6Address::of(a, b, c, 0, 0, 0, 0, h));
  };
  struct Case {
    const char* name;
    std::vector<Cidr> addresses;
    Address destination;
    Address expected;
  };
  // In the case on prefix length, the destination 2001:db8:2::9 shares 46 bits with 2001:db8:1::1
  // and 124 with 2001:db8:2::1. Capped at their prefix lengths, these count as 32 and 16, so the
  // first address wins. In the case before it both prefixes are 64 long, which makes it 46 against
  // 64, and the second wins. The last two cases depend on the order of the list.
  const Case cases[] = {
      {"no IPv6 address", {Cidr(Ipv4Address::of(0, 0, 0, 1), 0)}, V6_HOST, wire::ip::IPV6_LOOPBACK},
      {"the stack's own configuration",
       {Cidr(Ipv4Address::of(0, 0, 0, 1), 0), Cidr(wire::ip::IPV6_LOOPBACK, 0)},
       V6_HOST,
       wire::ip::IPV6_LOOPBACK},
      {"the loopback destination",
       {Cidr(v6(0x2001, 0xdb8, 0, 2), 64)},
       wire::ip::IPV6_LOOPBACK,
       wire::ip::IPV6_LOOPBACK},
      {"a link-local destination takes only link-local sources",
       {Cidr(v6(0x2001, 0xdb8, 0, 2), 64), Cidr(v6(0xfe80, 0, 0, 1), 64)},
       v6(0xfe80, 0, 0, 5),
       v6(0xfe80, 0, 0, 1)},
      {"a global destination leaves the link-local scope",
       {Cidr(v6(0xfe80, 0, 0, 1), 64), Cidr(v6(0x2001, 0xdb8, 0, 2), 64)},
       v6(0x2001, 0xdb8, 7, 9),
       v6(0x2001, 0xdb8, 0, 2)},
      {"the destination itself, however short its prefix",
       {Cidr(v6(0x2001, 0xdb8, 0, 1), 64), Cidr(v6(0x2001, 0xdb8, 0, 2), 16)},
       v6(0x2001, 0xdb8, 0, 2),
       v6(0x2001, 0xdb8, 0, 2)},
      {"the longest common prefix",
       {Cidr(v6(0x2001, 0xdb8, 1, 1), 64), Cidr(v6(0x2001, 0xdb8, 2, 1), 64)},
       v6(0x2001, 0xdb8, 2, 9),
       v6(0x2001, 0xdb8, 2, 1)},
      {"the common prefix counts only up to the address's prefix length",
       {Cidr(v6(0x2001, 0xdb8, 1, 1), 32), Cidr(v6(0x2001, 0xdb8, 2, 1), 16)},
       v6(0x2001, 0xdb8, 2, 9),
       v6(0x2001, 0xdb8, 1, 1)},
      {"a later address of a scope above the destination's wins",
       {Cidr(v6(0x4000, 0, 0, 1), 64), Cidr(v6(0x4000, 0, 0, 2), 64)},
       v6(0x2001, 0xdb8, 0, 9),
       v6(0x4000, 0, 0, 2)},
      {"a smaller scope equal to the destination's does not win",
       {Cidr(v6(0x4000, 0, 0, 1), 64), Cidr(v6(0x2001, 0xdb8, 0, 1), 0)},
       v6(0x2001, 0xdb8, 0, 9),
       v6(0x4000, 0, 0, 1)},
  };
  for (const Case& c : cases) {
    Harness h;
    h.iface.update_ip_addrs(c.addresses);
    EXPECT_EQ(Address(h.iface.inner().get_source_address_ipv6(c.destination.ipv6())), c.expected) << c.name;
  }
}

TEST(InterfacePolling, DelayFollowsTheEarliestSocket) {
  Harness h;
  // An empty result means that no timer is running at all, which is different from a delay of
  // zero.
  EXPECT_FALSE(h.iface.poll_delay(h.now, h.sockets));  // only a listener: waits for ingress
  h.handshake();
  // Keep-alive at 28 s; an unacknowledged segment's timer at the RTO.
  EXPECT_EQ(h.iface.poll_delay(h.now, h.sockets), Duration::from_secs(28));
  // Data in flight starts a retransmission timer that is due long before the keep-alive, and the
  // earlier of the two sets the delay.
  h.write(10);
  h.poll();
  EXPECT_EQ(h.iface.poll_delay(h.now, h.sockets), Duration::from_millis(200));
  // The delay counts from the time passed in, so 195 ms into a 200 ms timer leaves 5.
  EXPECT_EQ(h.iface.poll_delay(h.now + Duration::from_millis(195), h.sockets), Duration::from_millis(5));
  // A deadline already past gives zero and not a negative delay.
  EXPECT_EQ(h.iface.poll_delay(h.now + Duration::from_secs(1), h.sockets), Duration{});
}

// A delivery group can be removed only when no flow has bytes in flight on it, and its handle must
// be refused from then on. The steps build on each other: bind, send, fail to remove, detach,
// remove, and use the old handle.
TEST(InterfaceRegistry, StaleHandlesAndGroupsInFlight) {
  Harness h;
  auto& inner = h.iface.inner();
  auto group = inner.add_delivery_group(819200, h.now);
  ASSERT_TRUE(group);
  socket::tcp::delivery::Flow flow;
  ASSERT_TRUE(flow.bind(*group, 819200));
  // These 10 unacknowledged bytes are what make the removal below fail.
  ASSERT_TRUE(flow.emitted(*inner.groups.get(*group), wire::tcp::SeqNumber(1), 10, h.now));
  EXPECT_EQ(inner.remove_delivery_group(*group).error(), socket::tcp::delivery::DeliveryError::Accounting);
  // Detaching ends the flow's claim on the group along with its bytes in flight, which clears the
  // way for the removal.
  ASSERT_TRUE(flow.detach(*inner.groups.get(*group)));
  ASSERT_TRUE(inner.remove_delivery_group(*group));
  // The variable still holds the old handle, which must be recognised as stale although its value
  // has not changed.
  EXPECT_EQ(inner.admit_delivery_bytes(*group, 1).error(), socket::tcp::delivery::DeliveryError::StaleGroup);
  // The registry keeps the failure pending as well, apart from the error returned to the caller.
  EXPECT_EQ(inner.groups.pending_failure(), socket::tcp::delivery::DeliveryError::StaleGroup);
}

}  // namespace interface_test
}  // namespace brastack_test
