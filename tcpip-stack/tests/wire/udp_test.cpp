/*
 * Builds UDP datagrams in memory with emit, changes single bytes or fields in them, and checks
 * what parse accepts over IPv4 and IPv6. The tests damage fields by byte offset: source port at 0,
 * length at 4, checksum at 6, payload from 8. Both emit and parse need the same two addresses,
 * because the checksum also covers a pseudo header made from them.
 */
#include "brastack/wire/udp.hpp"

#include <gtest/gtest.h>

namespace brastack::wire {
namespace udp_test {

const ip::Address V4_SOURCE = ip::Ipv4Address::of(10, 77, 0, 2);
const ip::Address V4_DESTINATION = ip::Ipv4Address::of(192, 168, 1, 10);
const ip::Address V6_SOURCE = ip::Ipv6Address::of(0xfd3a, 0x51c8, 0x92b4, 0, 0, 0, 0, 2);
const ip::Address V6_DESTINATION = ip::IPV6_LOOPBACK;

// The buffer is sized to exactly header plus payload, so a 4-byte payload gives 12 bytes. The
// source port is fixed at 5353, which the payload test below expects back.
std::vector<std::uint8_t> datagram(const ip::Address& source, const ip::Address& destination,
                                   std::uint16_t dst_port, std::size_t payload_len) {
  const std::vector<std::uint8_t> payload(payload_len, 0x5a);
  std::vector<std::uint8_t> buffer(udp::HEADER_LEN + payload_len);
  udp::Repr{5353, dst_port}.emit(buffer, source, destination, payload, ChecksumCapabilities{});
  return buffer;
}

TEST(Udp, ParseChecks) {
  struct Case {
    const char* name;
    ip::Address source, destination;
    std::vector<std::uint8_t> bytes;
    bool parses;
  };
  auto zero_checksum_v4 = datagram(V4_SOURCE, V4_DESTINATION, 53, 4);
  // Zero in the checksum field means the sender computed none; the table expects that to pass over
  // IPv4 and to fail over IPv6.
  write_u16(zero_checksum_v4, 6, 0);
  auto zero_checksum_v6 = datagram(V6_SOURCE, V6_DESTINATION, 53, 4);
  write_u16(zero_checksum_v6, 6, 0);
  auto bad_checksum = datagram(V4_SOURCE, V4_DESTINATION, 53, 4);
  // Offset 8 is the first payload byte, so the header stays intact and only the checksum can give
  // the change away.
  bad_checksum[8] ^= 1;
  auto length_7 = datagram(V4_SOURCE, V4_DESTINATION, 53, 4);
  // One less than the 8 bytes of the header itself.
  write_u16(length_7, 4, 7);
  auto length_beyond = datagram(V4_SOURCE, V4_DESTINATION, 53, 4);
  // One more than the 12 bytes the buffer holds.
  write_u16(length_beyond, 4, 13);
  auto zero_source_port = datagram(V4_SOURCE, V4_DESTINATION, 53, 0);
  write_u16(zero_source_port, 0, 0);
  // The new source port no longer matches the emitted checksum, so the checksum is switched off as
  // well.
  write_u16(zero_source_port, 6, 0);
  const Case cases[] = {
      {"IPv4", V4_SOURCE, V4_DESTINATION, datagram(V4_SOURCE, V4_DESTINATION, 53, 20), true},
      {"IPv6", V6_SOURCE, V6_DESTINATION, datagram(V6_SOURCE, V6_DESTINATION, 53, 20), true},
      {"destination port 0", V4_SOURCE, V4_DESTINATION, datagram(V4_SOURCE, V4_DESTINATION, 0, 4), false},
      {"zero checksum over IPv4", V4_SOURCE, V4_DESTINATION, zero_checksum_v4, true},
      {"zero checksum over IPv6", V6_SOURCE, V6_DESTINATION, zero_checksum_v6, false},
      {"bad checksum", V4_SOURCE, V4_DESTINATION, bad_checksum, false},
      {"length field 7", V4_SOURCE, V4_DESTINATION, length_7, false},
      {"length beyond the datagram", V4_SOURCE, V4_DESTINATION, length_beyond, false},
      {"source port 0", V4_SOURCE, V4_DESTINATION, zero_source_port, true},
      {"7 bytes", V4_SOURCE, V4_DESTINATION, std::vector<std::uint8_t>(7, 0), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(udp::Repr::parse(c.bytes, c.source, c.destination, ChecksumCapabilities{}).has_value(),
              c.parses)
        << c.name;
  }
}

TEST(Udp, PayloadEndsAtTheLengthField) {
  auto bytes = datagram(V4_SOURCE, V4_DESTINATION, 53, 4);
  // The buffer is now 13 bytes while the length field still says 12; the extra byte must stay out
  // of both the checksum and the payload.
  bytes.push_back(0xee);
  auto parsed = udp::Repr::parse(bytes, V4_SOURCE, V4_DESTINATION, ChecksumCapabilities{});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->first, (udp::Repr{5353, 53}));
  EXPECT_EQ(parsed->second.size(), 4u);
}

TEST(Udp, ComputedZeroChecksumIsSentAsAllOnes) {
  // Find a payload whose checksum comes out as 0; the emitter must write 0xffff instead.
  for (std::uint16_t word = 0;; ++word) {
    std::uint8_t payload[2] = {static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)};
    std::vector<std::uint8_t> buffer(10);
    udp::Repr{1, 2}.emit(buffer, V4_SOURCE, V4_DESTINATION, payload, ChecksumCapabilities::ignored());
    const std::uint16_t sum = checksum::combine(
        checksum::pseudo_header(V4_SOURCE, V4_DESTINATION, ip::PROTOCOL_UDP, 10), checksum::data(buffer));
    // The checksum is the complement of the sum, so it is 0 when the sum is 0xffff. One free
    // 16-bit word always gets there: if the rest sums to 0x1234, the word 0xedcb completes it.
    if (static_cast<std::uint16_t>(~sum) != 0) continue;
    udp::Repr{1, 2}.emit(buffer, V4_SOURCE, V4_DESTINATION, payload, ChecksumCapabilities{});
    EXPECT_EQ(read_u16(buffer, 6), 0xffff);
    EXPECT_TRUE(udp::Repr::parse(buffer, V4_SOURCE, V4_DESTINATION, ChecksumCapabilities{}));
    break;
  }
}

}  // namespace udp_test
}  // namespace brastack::wire
