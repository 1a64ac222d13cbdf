#include "brastack/wire/checksum.hpp"

#include <gtest/gtest.h>

#include "../support/hex.hpp"

namespace brastack::wire {
namespace checksum_test {

using brastack_test::hex;

TEST(Checksum, SumsTheWordsOfRfc1071WithAnOddTail) {
  struct Case {
    const char* bytes;
    std::uint16_t sum;
  };
  const Case cases[] = {
      {"0001f203f4f5f6f7", 0xddf2},  // RFC 1071 section 3
      {"0001f203f4f5f6f7 01", 0xdef2},
      {"", 0},
      {"ff", 0xff00},
      {"ffff ffff ffff ffff ffff ffff ffff ffff ffff ffff ffff ffff ffff ffff ffff ffff 0001", 0x0001},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(checksum::data(hex(c.bytes)), c.sum) << c.bytes;
  }
}

TEST(Checksum, AcceptsAnIpv4HeaderOfARealPacket) {
  // A header as a kernel sent it, with its checksum b1e6 in place.
  const auto header = hex("4500 003c 1c46 4000 4006 b1e6 ac10 0a63 ac10 0a0c");
  EXPECT_EQ(checksum::data(header), 0xffff);
}

TEST(Checksum, PseudoHeadersFollowTheAddressFamily) {
  const ip::Address v4_source = ip::Ipv4Address::of(10, 0, 0, 1);
  const ip::Address v4_destination = ip::Ipv4Address::of(10, 0, 0, 2);
  // 0a00 + 0001 + 0a00 + 0002 + 0006 + 0014
  EXPECT_EQ(checksum::pseudo_header(v4_source, v4_destination, ip::PROTOCOL_TCP, 20), 0x141d);
  const ip::Address v6_source = ip::IPV6_LOOPBACK;
  const ip::Address v6_destination = ip::IPV6_LOOPBACK;
  // 0001 + 0001 + length 0000 0014 + next header 0011
  EXPECT_EQ(checksum::pseudo_header(v6_source, v6_destination, ip::PROTOCOL_UDP, 20), 0x0027);
}

}  // namespace checksum_test
}  // namespace brastack::wire
