// UDP and ICMP sockets served by the interface.

#include <gtest/gtest.h>

#include "../support/harness.hpp"

namespace brastack_test {
namespace datagram_sockets_test {

using wire::ip::Address;
using wire::ip::Ipv4Address;

// Builds a whole IPv4 packet from 10.77.0.2. The datagram's 11 bytes are the 8-byte header and
// three of payload, and they land at offset 20 because the IPv4 header carries no options. The
// destination has to be IPv4 as well.
std::vector<std::uint8_t> udp_to(const Address& destination, std::uint16_t port,
                                 std::uint16_t from_port = 9999) {
  const Address source = Ipv4Address::of(10, 77, 0, 2);
  const std::uint8_t payload[3] = {1, 2, 3};
  std::vector<std::uint8_t> datagram(11);
  wire::udp::Repr{from_port, port}.emit(datagram, source, destination, payload, {});
  const auto ip = wire::ip::Repr::make(source, destination, wire::ip::PROTOCOL_UDP, datagram.size(), 64);
  std::vector<std::uint8_t> packet(ip.buffer_len());
  ip.emit(packet, {});
  std::copy(datagram.begin(), datagram.end(), packet.begin() + 20);
  return packet;
}

// The kind of message decides its length, so the buffer is sized from the repr before it is
// emitted. Both addresses must be IPv4, since the message is copied in behind a 20-byte header.
std::vector<std::uint8_t> icmp_packet(const Address& source, const Address& destination,
                                      const wire::icmpv4::Repr& repr) {
  std::vector<std::uint8_t> message(wire::icmpv4::buffer_len(repr));
  wire::icmpv4::emit(repr, message, {});
  const auto ip = wire::ip::Repr::make(source, destination, wire::ip::PROTOCOL_ICMP, message.size(), 64);
  std::vector<std::uint8_t> packet(ip.buffer_len());
  ip.emit(packet, {});
  std::copy(message.begin(), message.end(), packet.begin() + 20);
  return packet;
}

socket::udp::Socket udp_socket() {
  return socket::udp::Socket(socket::udp::PacketBuffer(4, 256), socket::udp::PacketBuffer(4, 256));
}
socket::icmp::Socket icmp_socket() {
  return socket::icmp::Socket(socket::icmp::PacketBuffer(4, 1024), socket::icmp::PacketBuffer(4, 1024));
}

// A datagram the socket takes must draw no reply, and one it refuses must draw exactly one. The
// port matches in all three cases, so the bound address alone decides. Receiving comes after the
// poll because the poll is what hands the injected packet to the socket.
TEST(UdpSocket, TakesItsAddressAndBroadcastsOnly) {
  Harness h;
  auto udp = udp_socket();
  ASSERT_TRUE(udp.bind({Address(Ipv4Address::of(10, 0, 0, 1)), 53}));
  const auto handle = h.sockets.add(std::move(udp));
  struct Case {
    Address destination;
    bool taken;
  };
  const Case cases[] = {
      {Ipv4Address::of(10, 0, 0, 1), true},
      {wire::ip::IPV4_BROADCAST, true},
      {Ipv4Address::of(10, 0, 0, 2), false},  // answered with port unreachable instead
  };
  for (const Case& c : cases) {
    h.inject_bytes(udp_to(c.destination, 53));
    const auto sent = h.poll();
    std::uint8_t buffer[16];
    const auto received = h.sockets.get<socket::udp::Socket>(handle).recv_slice(buffer);
    EXPECT_EQ(received.has_value(), c.taken) << c.destination.to_string();
    if (received) {
      EXPECT_EQ(received->second.endpoint.port, 9999);
    }
    EXPECT_EQ(sent.size(), c.taken ? 0u : 1u) << c.destination.to_string();
  }
}

TEST(UdpSocket, SendsFromItsEndpoint) {
  Harness h;
  auto udp = udp_socket();
  ASSERT_TRUE(udp.bind({std::nullopt, 5353}));
  const std::uint8_t data[4] = {9, 8, 7, 6};
  // Queued before the socket joins the set, and sent only by the poll below. Neither the binding
  // nor this call names a local address, so the source checked afterwards is the interface's own
  // choice.
  ASSERT_TRUE(udp.send_slice(data, {{Address(Ipv4Address::of(10, 77, 0, 2)), 4000}, std::nullopt}));
  h.sockets.add(std::move(udp));
  const auto sent = h.poll();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].ip.src_addr(), Address(Ipv4Address::of(0, 0, 0, 1)));  // the first IPv4 address
  // The source port is the first field behind the 20-byte IPv4 header.
  EXPECT_EQ(wire::read_u16(sent[0].bytes, 20), 5353);
  EXPECT_EQ(sent[0].bytes.size(), 20u + 8 + 4);
}

// Two sockets share identifier 7 and both must get the one reply, so delivery may not stop at the
// first match. The socket on 8 shows that the identifier filters.
TEST(IcmpSocket, EchoIdentifiersAndCopies) {
  Harness h;
  auto seven = icmp_socket();
  seven.bind(socket::icmp::Ident{7});
  auto also_seven = icmp_socket();
  also_seven.bind(socket::icmp::Ident{7});
  auto eight = icmp_socket();
  eight.bind(socket::icmp::Ident{8});
  const auto a = h.sockets.add(std::move(seven));
  const auto b = h.sockets.add(std::move(also_seven));
  const auto c = h.sockets.add(std::move(eight));
  const std::uint8_t data[2] = {1, 2};
  h.inject_bytes(icmp_packet(Ipv4Address::of(10, 77, 0, 2), Ipv4Address::of(10, 0, 0, 1),
                             wire::icmpv4::EchoReply{7, 1, data}));
  h.poll();
  std::uint8_t buffer[64];
  EXPECT_TRUE(h.sockets.get<socket::icmp::Socket>(a).recv_slice(buffer));
  EXPECT_TRUE(h.sockets.get<socket::icmp::Socket>(b).recv_slice(buffer));
  EXPECT_FALSE(h.sockets.get<socket::icmp::Socket>(c).recv_slice(buffer));
}

// An ICMP error finds a port-bound socket through the source port of the datagram it quotes, since
// that datagram left from this side. A quote from 5000 must reach the listener and one from 5001
// must not.
TEST(IcmpSocket, UdpErrorsNeedAQuoteFromItsPort) {
  for (const std::uint16_t quoted_port : {std::uint16_t{5000}, std::uint16_t{5001}}) {
    Harness h;
    auto listener = icmp_socket();
    listener.bind(wire::ip::ListenEndpoint{std::nullopt, 5000});
    const auto handle = h.sockets.add(std::move(listener));
    // The quote: a datagram from port 5000 (or 5001) that we once sent.
    const auto quoted = udp_to(Ipv4Address::of(10, 77, 0, 2), 53, quoted_port);
    // The error takes the quoted IP header in parsed form and the bytes behind it separately,
    // hence the cut at 20 below.
    const auto header = *wire::ipv4::Repr::parse(*wire::ipv4::Packet::new_checked(quoted), {});
    const auto unreachable =
        wire::icmpv4::DstUnreachable{wire::icmpv4::UNREACHABLE_PORT, header, std::span(quoted).subspan(20)};
    h.inject_bytes(icmp_packet(Ipv4Address::of(10, 77, 0, 2), Ipv4Address::of(10, 77, 0, 2), unreachable));
    h.poll();
    std::uint8_t buffer[128];
    EXPECT_EQ(h.sockets.get<socket::icmp::Socket>(handle).recv_slice(buffer).has_value(),
              quoted_port == 5000);
  }
}

// Three bytes are too few for an ICMP header, so the first message cannot be sent. It must not
// hold up the queue: the echo request behind it goes out in the same poll.
TEST(IcmpSocket, AMalformedQueuedMessageIsDroppedAndTheNextGoes) {
  Harness h;
  auto icmp = icmp_socket();
  icmp.bind(socket::icmp::Ident{7});
  const std::uint8_t garbage[3] = {1, 2, 3};
  ASSERT_TRUE(icmp.send_slice(garbage, Address(Ipv4Address::of(10, 77, 0, 2))));
  // An echo request with identifier 7, sequence number 1 and no data. Its checksum is left at
  // zero, which must not keep it from being sent.
  const std::uint8_t echo[8] = {8, 0, 0, 0, 0, 7, 0, 1};
  ASSERT_TRUE(icmp.send_slice(echo, Address(Ipv4Address::of(10, 77, 0, 2))));
  h.sockets.add(std::move(icmp));
  const auto sent = h.poll();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes[20], wire::icmpv4::TYPE_ECHO_REQUEST);
}

}  // namespace datagram_sockets_test
}  // namespace brastack_test
