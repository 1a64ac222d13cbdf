// The UDP halves: datagrams out of device packets, and packets out of datagrams.

#include <gtest/gtest.h>

#include "../support/device_peer.hpp"
#include "../support/run.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/co_assert.hpp"

namespace netstack_test {
namespace udp_test {

namespace rt = platform::runtime;
using netstack_brastack::IoErrorKind;
using netstack_brastack::udp::ReadHalf;
using netstack_brastack::udp::WriteHalf;

// Both ends are IPv4, so packets between them carry a 20-byte IP header, which the raw offsets
// used on those packets rely on.
const SocketAddress CLIENT{platform::net::IpAddr::v4(10, 77, 0, 2), 5353};
const SocketAddress RESOLVER{platform::net::IpAddr::v4(192, 168, 1, 10), 53};

Task<void> datagrams_in() {
  // Trace level is needed for the socket-creation line checked below; the capture starts before
  // the stack is built and any packet is sent.
  test_support::CapturedLog log("netstack_brastack::udp=trace");
  auto built = build_stack();
  auto& sink = built.stack.sink();
  const std::vector<std::uint8_t> twenty(20, 'q');
  auto with_surplus = udp_packet(CLIENT, RESOLVER, twenty);
  // Offset 2 is the IPv4 total length: 20 + 8 + 20 = 48 becomes 51, matching the three bytes
  // appended next. The UDP length stays 28, so the payload must still come back as 20 bytes.
  write_u16(with_surplus, 2, static_cast<std::uint16_t>(with_surplus.size() + 3));
  with_surplus.insert(with_surplus.end(), {1, 2, 3});
  auto length_7 = udp_packet(CLIENT, RESOLVER, twenty);
  // Offset 24 is the UDP length field (20 bytes of IP header plus 4). A length of 7 is shorter
  // than the 8-byte UDP header itself.
  write_u16(length_7, 24, 7);
  auto length_beyond = udp_packet(CLIENT, RESOLVER, twenty);
  // One more than the 28 bytes of datagram that the packet holds.
  write_u16(length_beyond, 24, 29);
  // The malformed packets go first, so the first datagram read shows that the half got past both
  // of them.
  for (auto& packet : {length_7, length_beyond, with_surplus}) CO_ASSERT_TRUE(co_await sink.send(packet));
  // The malformed two are logged and dropped; the half reads on.
  auto datagram = co_await rt::timeout(WAIT_BOUND, built.udp->read.next());
  // The outer result is empty on a timeout, the inner one when the half has ended.
  CO_ASSERT_TRUE(datagram && *datagram);
  EXPECT_EQ((*datagram)->payload, twenty);
  EXPECT_EQ((*datagram)->source, CLIENT);
  EXPECT_EQ((*datagram)->destination, RESOLVER);
  const auto lines = log.lines();
  // Two packets were malformed but one line is expected. Only the prefix is compared, since the
  // payload bytes follow it.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.starts_with(
                                "ERROR netstack_brastack::udp invalid err: wire::Error, src_ip: 10.77.0.2, "
                                "dst_ip: 192.168.1.10, payload: [");
                          }),
            1)
      << "rate-limited to one line a second";
  EXPECT_NE(
      std::find(lines.begin(), lines.end(),
                "TRACE netstack_brastack::udp created UDP socket for 10.77.0.2:5353 <-> 192.168.1.10:53"),
      lines.end());
  // The pipe gone, the half ends.
  { auto gone = std::move(built.stack); }
  auto end = co_await rt::timeout(WAIT_BOUND, built.udp->read.next());
  // The read must finish within the bound and yield nothing; a timeout would fail here instead.
  CO_ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

TEST(StackUdp, DatagramsInAndMalformedOnesDropped) {
  run_virtual(datagrams_in);
}

TEST(StackUdp, PacketsOut) {
  const std::vector<std::uint8_t> payload(5, 'a');
  auto v4 = WriteHalf::build(payload, RESOLVER, CLIENT);
  ASSERT_TRUE(v4);
  EXPECT_EQ((*v4)[8], 20);              // time to live
  EXPECT_EQ(read_u16(*v4, 4), 0);       // identification
  // Only bit 14 is set, so the fragment offset is zero and no more fragments follow.
  EXPECT_EQ(read_u16(*v4, 6), 0x4000);  // don't fragment
  auto parsed = ReadHalf::decode(*v4);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->payload, payload);
  EXPECT_EQ(parsed->source, RESOLVER);
  // The checksum is right: the stack's own parser verifies it.
  EXPECT_TRUE(udp::Repr::parse(std::span(*v4).subspan(20), to_wire(RESOLVER.ip), to_wire(CLIENT.ip),
                               ChecksumCapabilities{}));

  const SocketAddress v6{platform::net::IpAddr::v6_groups({0xfd3a, 0x51c8, 0x92b4, 0, 0, 0, 0, 2}), 5353};
  const SocketAddress v6_resolver{platform::net::IpAddr::v6_groups({0xfd3a, 0x51c8, 0x92b4, 0, 0, 0, 0, 1}),
                                  53};
  auto over_v6 = WriteHalf::build(payload, v6_resolver, v6);
  ASSERT_TRUE(over_v6);
  EXPECT_EQ((*over_v6)[7], 20);  // hop limit

  // An IPv4 source with an IPv6 destination has no common header format, so building must fail.
  auto mixed = WriteHalf::build(payload, RESOLVER, v6);
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(mixed.error().message, "src or destination type unmatch");
  // With the 8-byte header this makes 70,008 bytes, beyond the 65,535 that a 16-bit length field
  // can express.
  const std::vector<std::uint8_t> huge(70000, 0);
  auto too_large = WriteHalf::build(huge, RESOLVER, CLIENT);
  ASSERT_FALSE(too_large);
  EXPECT_TRUE(too_large.error().message.starts_with("PacketBuilder::write: "));
}

Task<void> empty_payloads_send_nothing() {
  auto built = build_stack();
  built.runner.reset();  // only UDP
  auto& write = built.udp->write;
  CO_ASSERT_TRUE(co_await write.ready());
  CO_ASSERT_TRUE(write.start_send({}, RESOLVER, CLIENT));
  // try_next() does not wait, so this looks at what the pipe holds right after the send.
  EXPECT_FALSE(built.stack.stream().try_next());
  // The one-byte datagram is the control: it shows that the pipe does deliver, so the empty result
  // above came from the empty payload.
  const std::uint8_t one[1] = {1};
  CO_ASSERT_TRUE(write.start_send(one, RESOLVER, CLIENT));
  EXPECT_TRUE(built.stack.stream().try_next());
}

TEST(StackUdp, AnEmptyPayloadSendsNothing) {
  run_virtual(empty_payloads_send_nothing);
}

}  // namespace udp_test
}  // namespace netstack_test
