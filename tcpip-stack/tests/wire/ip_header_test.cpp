/*
 * Tests parsing and emission of IPv4 and IPv6 headers and of the IPv6 hop-by-hop and extension
 * headers. Parsing a fixed header takes two steps: Packet::new_checked checks the lengths against
 * the buffer, and Repr::parse then reads the fields from that checked view. The second step needs
 * the first to have succeeded. Most refusal cases start from a valid packet and alter a field or
 * two.
 */
#include <gtest/gtest.h>

#include "../support/hex.hpp"
#include "brastack/wire/ipv4.hpp"
#include "brastack/wire/ipv6.hpp"

namespace brastack::wire {
namespace ip_header_test {

using brastack_test::hex;

// A valid IPv4 header for 8 payload bytes from 10.0.0.1 to 10.0.0.2, protocol UDP.
std::vector<std::uint8_t> ipv4_packet(std::uint16_t flags_and_offset = 0x4000, std::size_t trailing = 0) {
  ipv4::Repr repr{ip::Ipv4Address::of(10, 0, 0, 1), ip::Ipv4Address::of(10, 0, 0, 2), ip::PROTOCOL_UDP, 8,
                  64};
  // The 0xab filler is payload, plus any trailing bytes that lie beyond the total length.
  std::vector<std::uint8_t> packet(20 + 8 + trailing, 0xab);
  repr.emit(packet, ChecksumCapabilities{});
  // The emitter writes its own flags and checksum, so the flags are replaced afterwards. The
  // checksum field must be zero before summing, or the old value would enter the new checksum.
  write_u16(packet, 6, flags_and_offset);
  write_u16(packet, 10, 0);
  write_u16(packet, 10, static_cast<std::uint16_t>(~checksum::data(std::span(packet).first(20))));
  return packet;
}

// Runs both parsing steps and turns a failure of the first into the same kind of result, so
// callers need only ask whether there is a value.
Result<ipv4::Repr> parse_v4(const std::vector<std::uint8_t>& packet) {
  auto checked = ipv4::Packet::new_checked(packet);
  if (!checked) return malformed();
  return ipv4::Repr::parse(*checked, ChecksumCapabilities{});
}

TEST(Ipv4, RefusesWhatTheStackCannotTake) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> packet;
    bool parses;
  };
  auto bad_checksum = ipv4_packet();
  bad_checksum[10] ^= 1;
  auto version_6 = ipv4_packet();
  // Version 6 with the header length still 5 words.
  version_6[0] = 0x65;
  auto short_ihl = ipv4_packet();
  // A header length of 4 words is 16 bytes, below the fixed 20.
  short_ihl[0] = 0x44;
  auto total_beyond_buffer = ipv4_packet();
  // The buffer holds 28 bytes, one fewer than claimed.
  write_u16(total_beyond_buffer, 2, 29);
  auto header_beyond_total = ipv4_packet();
  // 6 words make a 24-byte header, which cannot fit in a total length of 22.
  header_beyond_total[0] = 0x46;
  write_u16(header_beyond_total, 2, 22);
  const Case cases[] = {
      {"valid with don't fragment", ipv4_packet(), true},
      {"no flags", ipv4_packet(0x0000), true},
      {"reserved flag is not checked", ipv4_packet(0x8000), true},
      {"more fragments", ipv4_packet(0x2000), false},
      {"fragment offset 8", ipv4_packet(0x0001), false},
      {"bad checksum", bad_checksum, false},
      {"version 6 in an IPv4 header", version_6, false},
      {"header length below 20", short_ihl, false},
      {"total length beyond the buffer", total_beyond_buffer, false},
      {"header beyond the total length", header_beyond_total, false},
      {"19 bytes", std::vector<std::uint8_t>(19, 0x45), false},
  };
  // The flag variants carry a fresh checksum from ipv4_packet, so the flags and fragment offset
  // alone decide their outcome.
  for (const Case& c : cases) EXPECT_EQ(parse_v4(c.packet).has_value(), c.parses) << c.name;
}

TEST(Ipv4, TrailingBytesAreNotPayloadAndOptionsAreSkipped) {
  const auto packet = ipv4_packet(0x4000, 5);
  auto checked = ipv4::Packet::new_checked(packet);
  ASSERT_TRUE(checked);
  // The buffer has 33 bytes but the total length says 28, and 28 - 20 leaves 8.
  EXPECT_EQ(checked->payload().size(), 8u);
  auto repr = ipv4::Repr::parse(*checked, ChecksumCapabilities{});
  ASSERT_TRUE(repr);
  EXPECT_EQ(repr->payload_len, 8u);

  // IHL 6: a 24-byte header with one option word.
  auto with_options = hex("4600 0020 0000 4000 4011 0000 0a00 0001 0a00 0002 0101 0101 0102 0304 0506 0708");
  // The checksum covers the option word too, hence 24 bytes and not 20. The payload is the total
  // length 0x20 = 32 less 24.
  write_u16(with_options, 10, static_cast<std::uint16_t>(~checksum::data(std::span(with_options).first(24))));
  auto options_checked = ipv4::Packet::new_checked(with_options);
  ASSERT_TRUE(options_checked);
  EXPECT_EQ(options_checked->header_len(), 24u);
  auto options_repr = ipv4::Repr::parse(*options_checked, ChecksumCapabilities{});
  ASSERT_TRUE(options_repr);
  EXPECT_EQ(options_repr->payload_len, 8u);
}

TEST(Ipv4, EmitterWritesItsFixedFields) {
  const ipv4::Repr repr{ip::Ipv4Address::of(192, 168, 1, 10), ip::Ipv4Address::of(10, 77, 0, 2),
                        ip::PROTOCOL_TCP, 100, 20};
  // Filling with 0xff exposes a field the emitter fails to write, such as the zero identification.
  std::vector<std::uint8_t> header(20, 0xff);
  repr.emit(header, ChecksumCapabilities{});
  EXPECT_EQ(header[0], 0x45);
  EXPECT_EQ(read_u16(header, 2), 120);
  EXPECT_EQ(read_u16(header, 4), 0);       // identification
  EXPECT_EQ(read_u16(header, 6), 0x4000);  // don't fragment
  EXPECT_EQ(header[8], 20);
  EXPECT_EQ(header[9], 6);
  EXPECT_EQ(checksum::data(header), 0xffff);
  // The buffer still holds the real checksum from the first call, so reading zero shows that the
  // field is written even when checksums are ignored.
  repr.emit(header, ChecksumCapabilities::ignored());
  EXPECT_EQ(read_u16(header, 10), 0);
}

TEST(Ipv6, LengthsAndVersion) {
  const ipv6::Repr repr{ip::IPV6_LOOPBACK, ip::Ipv6Address::of(0xfd3a, 0x51c8, 0x92b4, 0, 0, 0, 0, 2),
                        ip::PROTOCOL_UDP, 4, 20};
  std::vector<std::uint8_t> packet(44, 0);
  repr.emit(packet);
  EXPECT_EQ(packet[7], 20);
  auto checked = ipv6::Packet::new_checked(packet);
  ASSERT_TRUE(checked);
  auto parsed = ipv6::Repr::parse(*checked);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, repr);

  // One byte short of the 40 + 4 the header announces, and then one byte short of the fixed header
  // itself.
  EXPECT_FALSE(ipv6::Packet::new_checked(std::span(packet).first(43)));
  EXPECT_FALSE(ipv6::Packet::new_checked(std::span(packet).first(39)));
  packet[0] = 0x40;
  // The version is checked by Repr::parse, not by new_checked, so the dereference here is valid
  // although the version is 4.
  EXPECT_FALSE(ipv6::Repr::parse(*ipv6::Packet::new_checked(packet)));
}

TEST(Ipv6HopByHop, KeepsFourOptionsAndChecksRouterAlert) {
  // Six PadN options of length 0.
  const auto six_pads = hex("0100 0100 0100 0100 0100 0100");
  auto parsed = ipv6hbh::Repr::parse(six_pads);
  ASSERT_TRUE(parsed);
  // Options beyond the fourth are dropped without failing the parse.
  EXPECT_EQ(parsed->count, 4u);

  EXPECT_TRUE(ipv6hbh::Repr::parse(hex("0502 0000 0100")));
  EXPECT_FALSE(ipv6hbh::Repr::parse(hex("0503 000000 00")));  // Router Alert of length 3
  EXPECT_FALSE(ipv6hbh::Repr::parse(hex("1e04 0000")));       // truncated option
  // An empty option area is refused, too.
  EXPECT_FALSE(ipv6hbh::Repr::parse({}));

  // An unknown option is kept with its raw type. Its text gives the type in decimal, 0x80 = 128.
  auto unknown = ipv6hbh::Repr::parse(hex("8002 0000 0100"));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(ipv6option::type_of(unknown->options[0]).raw(), 0x80);
  EXPECT_EQ(ipv6option::to_string(unknown->options[0]), "IPv6 Option 128 length=2");
  EXPECT_EQ(ipv6option::to_string(unknown->options[1]), "IPv6 Option PadN length=0");
}

TEST(Ipv6ExtensionHeader, NeedsItsWholeLength) {
  // The length byte counts 8-byte units after the first, so 0 means 8 bytes: 2 fixed and 6 of
  // data. A value of 1 claims 16, and 7 bytes are too few even for 0.
  auto header = ipv6ext_header::Repr::parse(hex("3a00 0104 0000 0000"));
  ASSERT_TRUE(header);
  EXPECT_EQ(header->next_header, ip::PROTOCOL_ICMPV6);
  EXPECT_EQ(header->data.size(), 6u);
  EXPECT_FALSE(ipv6ext_header::Repr::parse(hex("3a01 0104 0000 0000")));  // claims 16 bytes
  EXPECT_FALSE(ipv6ext_header::Repr::parse(hex("3a00 0104 0000 00")));
}

}  // namespace ip_header_test
}  // namespace brastack::wire
