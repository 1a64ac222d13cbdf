/*
 * Builds ICMPv4 and ICMPv6 messages with the emitters, parses them back and damages some of them
 * to see that the parser refuses. Default ChecksumCapabilities verify the checksum, while
 * ignored() skips it, which lets a case show that a code or type alone causes the refusal. The
 * ICMPv6 checksum also covers the two IP addresses, so emitting and parsing must be given the same
 * pair. MLD messages travel inside the ICMPv6 representation and take the same path.
 */
#include <gtest/gtest.h>

#include "brastack/wire/icmpv4.hpp"
#include "brastack/wire/icmpv6.hpp"

namespace brastack::wire {
namespace icmp_test {

const ip::Ipv6Address V6_SOURCE = ip::Ipv6Address::of(0xfd3a, 0x51c8, 0x92b4, 0, 0, 0, 0, 2);
const ip::Ipv6Address V6_DESTINATION = ip::IPV6_LOOPBACK;

std::vector<std::uint8_t> emit_v4(const icmpv4::Repr& repr) {
  std::vector<std::uint8_t> buffer(icmpv4::buffer_len(repr), 0);
  icmpv4::emit(repr, buffer, ChecksumCapabilities{});
  return buffer;
}

// The addresses enter only the checksum. A message made here parses with checksums on if V6_SOURCE
// and V6_DESTINATION are passed again in this order.
std::vector<std::uint8_t> emit_v6(const icmpv6::Repr& repr) {
  std::vector<std::uint8_t> buffer(icmpv6::buffer_len(repr), 0);
  icmpv6::emit(repr, V6_SOURCE, V6_DESTINATION, buffer, ChecksumCapabilities{});
  return buffer;
}

TEST(Icmpv4, EchoRoundTripsAndNeedsCodeZero) {
  const std::uint8_t data[] = {1, 2, 3};
  auto message = emit_v4(icmpv4::EchoRequest{7, 9, data});
  // 8 header bytes and 3 data bytes.
  EXPECT_EQ(message.size(), 11u);
  auto parsed = icmpv4::parse(message, ChecksumCapabilities{});
  ASSERT_TRUE(parsed);
  const auto& request = std::get<icmpv4::EchoRequest>(*parsed);
  EXPECT_EQ(request.ident, 7);
  EXPECT_EQ(request.seq_no, 9);
  EXPECT_EQ(request.data.size(), 3u);

  // The changed code also makes the checksum stale, so it is ignored here and the refusal rests on
  // the code.
  message[1] = 1;
  EXPECT_FALSE(icmpv4::parse(message, ChecksumCapabilities::ignored()));
  // With code 0 restored the message is valid again, and the flipped last data byte is the one
  // difference left for the checksum to catch.
  message[1] = 0;
  message[10] ^= 0xff;
  EXPECT_FALSE(icmpv4::parse(message, ChecksumCapabilities{}));
}

TEST(Icmpv4, ErrorsMustQuoteTheWholeDatagram) {
  const ipv4::Repr whole{ip::Ipv4Address::of(10, 0, 0, 1), ip::Ipv4Address::of(10, 0, 0, 2), ip::PROTOCOL_UDP,
                         8, 64};
  const std::uint8_t eight[8] = {};
  auto message = emit_v4(icmpv4::DstUnreachable{icmpv4::UNREACHABLE_PORT, whole, eight});
  // 8 ICMP bytes, 20 bytes of quoted IPv4 header and the 8 payload bytes that header announces.
  EXPECT_EQ(message.size(), 36u);
  auto parsed = icmpv4::parse(message, ChecksumCapabilities{});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(std::get<icmpv4::DstUnreachable>(*parsed).header.dst_addr, ip::Ipv4Address::of(10, 0, 0, 2));

  // A router's usual quote: a header and 8 bytes of a 1,000-byte datagram.
  const ipv4::Repr long_datagram{whole.src_addr, whole.dst_addr, ip::PROTOCOL_UDP, 980, 64};
  // The quoted header announces 980 payload bytes but 8 follow. The checksum is correct, so the
  // length mismatch causes the refusal.
  auto truncated = emit_v4(icmpv4::DstUnreachable{icmpv4::UNREACHABLE_PORT, long_datagram, eight});
  EXPECT_FALSE(icmpv4::parse(truncated, ChecksumCapabilities{}));

  std::vector<std::uint8_t> unknown_type(8, 0);
  unknown_type[0] = 5;
  EXPECT_FALSE(icmpv4::parse(unknown_type, ChecksumCapabilities::ignored()));
}

TEST(Icmpv6, TruncatedQuotesAreAccepted) {
  const ipv6::Repr quoted{V6_DESTINATION, V6_SOURCE, ip::PROTOCOL_UDP, 1000, 64};
  const std::uint8_t eight[8] = {};
  auto message = emit_v6(icmpv6::DstUnreachable{icmpv6::UNREACHABLE_PORT, quoted, eight});
  auto parsed = icmpv6::parse(V6_SOURCE, V6_DESTINATION, message, ChecksumCapabilities{});
  ASSERT_TRUE(parsed);
  const auto& unreachable = std::get<icmpv6::DstUnreachable>(*parsed);
  EXPECT_EQ(unreachable.data.size(), 8u);
  // The quoted header keeps the length of the original datagram, so payload_len may exceed
  // data.size(). Code that reads the quote must go by data.
  EXPECT_EQ(unreachable.header.payload_len, 1000u);
  // Wrong pseudo-header: the checksum covers the addresses.
  EXPECT_FALSE(icmpv6::parse(ip::IPV6_LINK_LOCAL_ALL_NODES, V6_DESTINATION, message, ChecksumCapabilities{}));
}

TEST(Icmpv6, ErrorsAreCutToTheMinimumMtu) {
  const ipv6::Repr quoted{V6_DESTINATION, V6_SOURCE, ip::PROTOCOL_UDP, 2000, 64};
  const std::vector<std::uint8_t> data(2000, 0x11);
  const icmpv6::Repr problem = icmpv6::ParamProblem{icmpv6::PARAM_UNRECOGNIZED_OPTION, 40, quoted, data};
  // The IPv6 minimum MTU of 1280 less a 40-byte IPv6 header leaves 1240. Of these, 8 go to the
  // ICMPv6 header and 40 to the quoted header, so 1192 of the 2000 data bytes remain.
  EXPECT_EQ(icmpv6::buffer_len(problem), 1240u);
  auto message = emit_v6(problem);
  auto parsed = icmpv6::parse(V6_SOURCE, V6_DESTINATION, message, ChecksumCapabilities{});
  ASSERT_TRUE(parsed);
  const auto& param = std::get<icmpv6::ParamProblem>(*parsed);
  EXPECT_EQ(param.pointer, 40u);
  EXPECT_EQ(param.code, 2);
  EXPECT_EQ(param.data.size(), 1192u);
}

TEST(Icmpv6, RefusesDiscoveryAndOddCodes) {
  std::vector<std::uint8_t> solicitation(24, 0);
  solicitation[0] = icmpv6::TYPE_NEIGHBOR_SOLICIT;
  // The sum is taken while the checksum field is still zero, then stored complemented. With a
  // correct checksum, the refusal comes from the message type.
  const std::uint16_t sum =
      checksum::combine(checksum::pseudo_header_v6(V6_SOURCE, V6_DESTINATION, ip::PROTOCOL_ICMPV6, 24),
                        checksum::data(solicitation));
  write_u16(solicitation, 2, static_cast<std::uint16_t>(~sum));
  EXPECT_FALSE(icmpv6::parse(V6_SOURCE, V6_DESTINATION, solicitation, ChecksumCapabilities{}));

  // 28 bytes is an MLDv2 query with no sources. It parses with code 0, and the same bytes with
  // code 1 do not.
  std::vector<std::uint8_t> query(28, 0);
  query[0] = icmpv6::TYPE_MLD_QUERY;
  EXPECT_TRUE(icmpv6::parse(V6_SOURCE, V6_DESTINATION, query, ChecksumCapabilities::ignored()));
  query[1] = 1;
  EXPECT_FALSE(icmpv6::parse(V6_SOURCE, V6_DESTINATION, query, ChecksumCapabilities::ignored()));

  std::vector<std::uint8_t> rpl(8, 0);
  rpl[0] = icmpv6::TYPE_RPL_CONTROL;
  EXPECT_FALSE(icmpv6::parse(V6_SOURCE, V6_DESTINATION, rpl, ChecksumCapabilities::ignored()));
  EXPECT_EQ(icmpv6::message_name(136), "neighbor advert");
  // A type without a name is shown as its decimal number.
  EXPECT_EQ(icmpv6::message_name(200), "200");
}

TEST(Mld, QueryAndReportRoundTrip) {
  // 16 bytes hold one IPv6 address, matching the source count of 1 in the query. The message is
  // then 28 + 16 = 44 bytes.
  const std::uint8_t sources[16] = {};
  const mld::Query query{1000, ip::IPV6_LINK_LOCAL_ALL_NODES, true, 2, 125, 1, sources};
  auto message = emit_v6(mld::Repr(query));
  EXPECT_EQ(message.size(), 44u);
  auto parsed = icmpv6::parse(V6_SOURCE, V6_DESTINATION, message, ChecksumCapabilities{});
  ASSERT_TRUE(parsed);
  const auto& got = std::get<mld::Query>(std::get<mld::Repr>(*parsed));
  EXPECT_EQ(got.max_resp_code, 1000);
  EXPECT_TRUE(got.s_flag);
  EXPECT_EQ(got.qrv, 2);
  EXPECT_EQ(got.qqic, 125);
  EXPECT_EQ(got.num_srcs, 1);

  // One multicast address record without sources: 4 fixed bytes and a 16-byte group address.
  const std::uint8_t record[20] = {};
  auto report = emit_v6(mld::Repr(mld::Report{1, record}));
  auto parsed_report = icmpv6::parse(V6_SOURCE, V6_DESTINATION, report, ChecksumCapabilities{});
  ASSERT_TRUE(parsed_report);
  EXPECT_EQ(std::get<mld::Report>(std::get<mld::Repr>(*parsed_report)).nr_mcast_addr_rcrds, 1);
}

TEST(MldDeathTest, RobustnessVariableOfEightIsAUsageError) {
  // The robustness variable has three bits, so 7 is the largest value that fits. Emitting 8 stops
  // the program instead of spilling into the neighbouring flag bit.
  const mld::Query query{0, ip::IPV6_LINK_LOCAL_ALL_NODES, false, 8, 0, 0, {}};
  EXPECT_DEATH(emit_v6(mld::Repr(query)), "assertion failed: value < 8");
  std::vector<std::uint8_t> echo(8, 0);
  echo[0] = icmpv6::TYPE_ECHO_REQUEST;
  EXPECT_DEATH(icmpv6::clear_reserved(echo), "has no reserved fields");
}

}  // namespace icmp_test
}  // namespace brastack::wire
