/*
 * Tests TCP segments from flags and options to checksum and text form, and the sequence number
 * arithmetic beneath them. Segments come from two sources: emit writes a Repr with a real
 * checksum, while parse_with_options lays out raw header bytes that the emitter would not produce
 * and skips the checksum. Both use the fixed SOURCE and DESTINATION, which the TCP checksum covers
 * through the pseudo-header.
 */
#include "brastack/wire/tcp.hpp"

#include <gtest/gtest.h>

#include "../support/hex.hpp"

namespace brastack::wire::tcp {
namespace tcp_test {

using brastack_test::hex;

const ip::Address SOURCE = ip::Ipv4Address::of(10, 77, 0, 2);
const ip::Address DESTINATION = ip::Ipv4Address::of(192, 168, 1, 10);

// The buffer starts as 0xcc, so a header byte or padding byte left unwritten shows up in an exact
// comparison.
std::vector<std::uint8_t> emit(const Repr& repr) {
  std::vector<std::uint8_t> buffer(repr.buffer_len(), 0xcc);
  repr.emit(buffer, SOURCE, DESTINATION, ChecksumCapabilities{});
  return buffer;
}

// A segment without options, 20 bytes when emitted. Tests add to it or damage it.
Repr syn() {
  Repr repr;
  repr.src_port = 40000;
  repr.dst_port = 80;
  repr.control = Control::Syn;
  repr.seq_number = SeqNumber(1000);
  repr.window_len = 64240;
  return repr;
}

// A segment with the given header bytes after the fixed 20 and checksums left out.
Result<Repr> parse_with_options(std::string_view options_hex, std::uint8_t flags = 0x02) {
  auto options = hex(options_hex);
  std::vector<std::uint8_t> segment(20, 0);
  write_u16(segment, 0, 40000);
  write_u16(segment, 2, 80);
  segment.insert(segment.end(), options.begin(), options.end());
  // The upper four bits give the header length in 4-byte words: 24 bytes give 6, stored as 0x60.
  // The division rounds down, so with 10 option bytes the 30-byte segment gets a 28-byte header
  // and its last two bytes become payload.
  segment[12] = static_cast<std::uint8_t>((segment.size() / 4) << 4);
  segment[13] = flags;
  return Repr::parse(segment, SOURCE, DESTINATION, ChecksumCapabilities::ignored());
}

TEST(TcpSegment, ControlFlagsAndTheirRefusals) {
  struct Case {
    std::uint8_t flags;
    bool parses;
    Control control;
  };
  // PSH yields to SYN or FIN when set together: 0x0a is a SYN and 0x09 a FIN. Any two of SYN, FIN
  // and RST contradict each other and are refused. ACK (0x10) does not affect the control value.
  const Case cases[] = {
      {0x02, true, Control::Syn}, {0x12, true, Control::Syn}, {0x01, true, Control::Fin},
      {0x04, true, Control::Rst}, {0x08, true, Control::Psh}, {0x18, true, Control::Psh},
      {0x0a, true, Control::Syn}, {0x09, true, Control::Fin}, {0x10, true, Control::None},
      {0x03, false, {}},          {0x06, false, {}},          {0x05, false, {}},
  };
  for (const Case& c : cases) {
    auto parsed = parse_with_options("", c.flags);
    ASSERT_EQ(parsed.has_value(), c.parses) << int(c.flags);
    // Refused rows have no parsed value, and their control column is a filler.
    if (parsed) {
      EXPECT_EQ(parsed->control, c.control) << int(c.flags);
      EXPECT_EQ(parsed->ack_number.has_value(), (c.flags & 0x10) != 0);
    }
  }
}

TEST(TcpSegment, OptionParsingEdgeCases) {
  struct Case {
    const char* name;
    const char* options;
    bool parses;
  };
  // A known option with a wrong length fails the whole segment, except for the timestamp, which is
  // then treated as unknown and skipped. A SACK length must be 2 plus a non-zero multiple of 8, so
  // 10 passes and 12 does not. The walk also fails when a length is below 2, runs past the header
  // or is missing, but bytes after the end-of-list kind are never read.
  const Case cases[] = {
      {"MSS", "0204 05b4", true},
      {"MSS of length 3", "0203 05 00", false},
      {"window scale of length 4", "0304 0700", false},
      {"SACK permitted of length 3", "0403 00 00", false},
      {"SACK of length 12", "050c 00000001 00000002 0000", false},
      {"SACK without blocks", "0502 0000", false},
      {"SACK of one block", "050a 00000001 00000002 0000", true},
      {"timestamp of length 8 is unknown", "0808 00000001 0000 0000", true},
      {"unknown kind", "1e04 0000", true},
      {"length below 2", "1e01 0000", false},
      {"length beyond the header", "1e08 0000", false},
      {"kind without length", "0101 011e", false},
      {"end of list stops the walk", "00ff ffff", true},
      {"no-ops", "0101 0101", true},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_with_options(c.options).has_value(), c.parses) << c.name;
}

TEST(TcpSegment, OptionValues) {
  auto scale = parse_with_options("0303 0f 00");
  ASSERT_TRUE(scale);
  EXPECT_EQ(scale->window_scale, 14);  // 15 is clamped

  // Four blocks, as many as the option space holds, are all read.
  auto sack = parse_with_options(
      "0101 0522 00000001 00000002 00000003 00000004 00000005 00000006 00000007 00000008", 0x10);
  ASSERT_TRUE(sack);
  EXPECT_EQ(sack->sack_ranges[0], (std::pair<std::uint32_t, std::uint32_t>{1, 2}));
  EXPECT_EQ(sack->sack_ranges[3], (std::pair<std::uint32_t, std::uint32_t>{7, 8}));
  // An option longer than any header could carry yields its first four.
  auto five =
      Option::parse(hex("052a 00000001 00000002 00000003 00000004 00000005 00000006 00000007 00000008 "
                        "00000009 0000000a"));
  ASSERT_TRUE(five);
  EXPECT_EQ(five->second.sack_ranges[3], (std::pair<std::uint32_t, std::uint32_t>{7, 8}));

  auto no_timestamp = parse_with_options("0808 00000001 0000 0000");
  ASSERT_TRUE(no_timestamp);
  // The option was skipped for its length of 8, and the segment parsed without a timestamp.
  EXPECT_FALSE(no_timestamp->timestamp);

  auto later_wins = parse_with_options("0204 0200 0204 05b4");
  ASSERT_TRUE(later_wins);
  // The first option says 0x0200 = 512; the second, 0x05b4 = 1460, overwrites it.
  EXPECT_EQ(later_wins->max_seg_size, 1460);
}

TEST(TcpSegment, ZeroPortsAndBadChecksumsAreRefused) {
  Repr repr = syn();
  auto bytes = emit(repr);
  EXPECT_TRUE(Repr::parse(bytes, SOURCE, DESTINATION, ChecksumCapabilities{}));
  EXPECT_FALSE(Repr::parse(bytes, ip::Ipv4Address::of(10, 77, 0, 3), DESTINATION, ChecksumCapabilities{}))
      << "pseudo-header addresses";
  // Byte 19 belongs to the urgent pointer, so only the checksum notices the change, and the same
  // bytes parse once it is ignored.
  bytes[19] ^= 1;
  EXPECT_FALSE(Repr::parse(bytes, SOURCE, DESTINATION, ChecksumCapabilities{}));
  EXPECT_TRUE(Repr::parse(bytes, SOURCE, DESTINATION, ChecksumCapabilities::ignored()));
  repr.src_port = 0;
  // Emitting again gives a correct checksum, so the zero port is what is refused.
  EXPECT_FALSE(Repr::parse(emit(repr), SOURCE, DESTINATION, ChecksumCapabilities{}));

  EXPECT_FALSE(check_len(std::vector<std::uint8_t>(19, 0)));
  auto short_offset = emit(syn());
  // 4 words are 16 bytes, less than the fixed header. Below, 6 words are 24 bytes, more than the
  // 20 in the buffer.
  short_offset[12] = 0x40;
  EXPECT_FALSE(check_len(short_offset));
  auto long_offset = emit(syn());
  long_offset[12] = 0x60;
  EXPECT_FALSE(check_len(long_offset));
}

TEST(TcpSegment, EmissionOrderAndPadding) {
  Repr full = syn();
  full.max_seg_size = 1460;
  full.window_scale = 7;
  full.sack_permitted = true;
  full.timestamp = TimestampRepr{1, 2};
  // The options take 4 + 3 + 2 + 10 = 19 bytes, padded to 20 because the header length counts
  // 4-byte words.
  EXPECT_EQ(full.header_len(), 40u);
  auto bytes = emit(full);
  // MSS, window scale, SACK permitted, timestamp, one end-of-list byte.
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 20, bytes.end()),
            hex("0204 05b4 0303 07 0402 080a 00000001 00000002 00"));
  auto parsed = Repr::parse(bytes, SOURCE, DESTINATION, ChecksumCapabilities{});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->max_seg_size, 1460);
  EXPECT_EQ(parsed->window_scale, 7);
  EXPECT_TRUE(parsed->sack_permitted);
  EXPECT_EQ(parsed->timestamp, (TimestampRepr{1, 2}));

  Repr ack;
  ack.src_port = 80;
  ack.dst_port = 40000;
  ack.seq_number = SeqNumber(5);
  ack.ack_number = SeqNumber(9);
  ack.sack_ranges[0] = std::pair{100u, 200u};
  ack.timestamp = TimestampRepr{3, 4};
  // One SACK block takes 2 + 8 bytes and the timestamp 10, which fills 20 option bytes without
  // padding.
  EXPECT_EQ(ack.header_len(), 40u);
  auto ack_parsed = Repr::parse(emit(ack), SOURCE, DESTINATION, ChecksumCapabilities{});
  ASSERT_TRUE(ack_parsed);
  EXPECT_EQ(ack_parsed->sack_ranges[0], (std::pair<std::uint32_t, std::uint32_t>{100, 200}));
  EXPECT_FALSE(ack_parsed->sack_ranges[1]);

  // SACK blocks go only on segments with an ACK and no SACK permitted.
  ack.ack_number.reset();
  // Without the ACK only the 10-byte timestamp is left, padded to 12. The block is still set in
  // the Repr but no longer counted.
  EXPECT_EQ(ack.header_len(), 32u);

  // Without a timestamp, four blocks fill the option space: 20 + 34, padded to 56.
  Repr four;
  four.src_port = 80;
  four.dst_port = 40000;
  four.ack_number = SeqNumber(9);
  // Distinct bounds, from 10 to 20 up to 310 to 320, make a swapped or lost block visible when the
  // arrays are compared.
  for (std::uint32_t i = 0; i < MAX_SACK_BLOCKS; ++i)
    four.sack_ranges[i] = std::pair{100 * i + 10, 100 * i + 20};
  EXPECT_EQ(four.header_len(), 56u);
  auto four_parsed = Repr::parse(emit(four), SOURCE, DESTINATION, ChecksumCapabilities{});
  ASSERT_TRUE(four_parsed);
  EXPECT_EQ(four_parsed->sack_ranges, four.sack_ranges);
}

TEST(TcpSegment, DisplayForm) {
  Repr repr = syn();
  repr.ack_number = SeqNumber(77);
  repr.max_seg_size = 1460;
  const std::uint8_t payload[3] = {};
  repr.payload = payload;
  EXPECT_EQ(repr.to_string(), "TCP src=40000 dst=80 syn seq=1000 ack=77 win=64240 len=3 mss=1460");
}

TEST(SeqNumber, ComparesAcrossWrapAround) {
  // Adding 0x20 to 0xfffffff0 passes 2^32 and leaves 0x10. The order must therefore follow the
  // distance between the numbers, not their raw values, or the later number would seem the
  // smaller.
  const SeqNumber high(0xfffffff0u);
  const SeqNumber wrapped = high + 0x20;
  EXPECT_EQ(wrapped.value(), 0x10u);
  EXPECT_LT(high, wrapped);
  EXPECT_EQ(wrapped - high, 0x20u);
  EXPECT_EQ((wrapped - 0x20).value(), high.value());
  EXPECT_EQ(max(high, wrapped), wrapped);
  EXPECT_EQ(SeqNumber(5).debug_string(), "SeqNumber(5)");
  // The largest step that may be added, just under half the number space.
  EXPECT_EQ((SeqNumber(0) + 0x7fffffff).value(), 0x7fffffffu);
}

// A step of 0x80000000 or more is half the space, where before and after can no longer be told
// apart. Subtracting a later number from an earlier one is refused as well, so callers must
// compare first.
TEST(SeqNumberDeathTest, OutsideItsDomainIsAUsageError) {
  EXPECT_DEATH((void)(SeqNumber(0) + 0x80000000u),
               "attempt to add to sequence number with unsigned overflow");
  EXPECT_DEATH((void)(SeqNumber(0) - 0x80000000u),
               "attempt to subtract to sequence number with unsigned overflow");
  EXPECT_DEATH((void)(SeqNumber(1) - SeqNumber(2)), "attempt to subtract sequence numbers with underflow");
}

}  // namespace tcp_test
}  // namespace brastack::wire::tcp
