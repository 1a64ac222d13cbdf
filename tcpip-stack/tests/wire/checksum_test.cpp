/*
 * Checks the ones' complement sum behind the IP, TCP, UDP and ICMP checksums against fixed
 * vectors, a plain reference loop and a real header. checksum::data returns the folded 16-bit sum
 * without the final complement, so bytes that already hold a correct checksum sum to 0xffff.
 * Pseudo-header sums are tested apart, because callers combine them with the data sum afterwards.
 */
#include "brastack/wire/checksum.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <vector>

#include "../support/hex.hpp"

namespace brastack::wire {
namespace checksum_test {

using brastack_test::hex;

TEST(Checksum, SumsTheWordsOfRfc1071WithAnOddTail) {
  struct Case {
    const char* bytes;
    std::uint16_t sum;
  };
  // An odd last byte is the high half of a word padded with zero: 0xddf2 + 0x0100 = 0xdef2. In the
  // last row 0xffff + 0x0001 carries out and folds back to 0x0001.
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

// Every length and starting offset against the sum of RFC 1071 written out word by word.
TEST(Checksum, AgreesWithTheWordByWordSumAtEveryLengthAndOffset) {
  std::vector<std::uint8_t> bytes(200);
  // A fixed seed gives the same bytes on each run, so a reported offset and length can be
  // replayed.
  std::uint32_t state = 0x2545f491;
  for (auto& byte : bytes) {
    state = state * 1664525 + 1013904223;
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  std::fill(bytes.begin() + 100, bytes.begin() + 140, 0xff);  // long runs of carries
  const auto reference = [](std::span<const std::uint8_t> data) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < data.size(); i += 2) {
      sum += static_cast<std::uint32_t>(data[i]) << 8;
      if (i + 1 < data.size()) sum += data[i + 1];
      // One fold per word is enough: the largest case, 0xffff + 0xffff = 0x1fffe, folds to 0xffff
      // and fits 16 bits again.
      sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<std::uint16_t>(sum);
  };
  for (std::size_t offset = 0; offset < 9; ++offset) {
    for (std::size_t length = 0; offset + length <= bytes.size(); ++length) {
      const auto part = std::span<const std::uint8_t>(bytes).subspan(offset, length);
      ASSERT_EQ(checksum::data(part), reference(part)) << "offset " << offset << ", length " << length;
    }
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
