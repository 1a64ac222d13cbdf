#include <gtest/gtest.h>

#include "platform/hex.hpp"
#include "veltra_proto/crypto/initial.hpp"
#include "veltra_proto/packet/partial_decode.hpp"

namespace veltra_proto::packet {
namespace {

std::vector<std::uint8_t> hex(std::string_view text) {
  std::string compact;
  for (char c : text)
    if (c != ' ') compact += c;
  return platform::hex_decode(compact).value();
}

const std::uint32_t V1_ONLY[] = {1};

std::expected<PartialDecode::Decoded, PacketDecodeError> decode(std::vector<std::uint8_t> bytes,
                                                                 std::size_t cid_len = 4, bool grease = false) {
  return PartialDecode::decode(BytesMut::from_vector(std::move(bytes)), FixedLengthConnectionIdParser{cid_len},
                               V1_ONLY, grease);
}

TEST(PartialDecode, RefusesMalformedHeaders) {
  const std::string cid21 = "15" + std::string(42, 'a');
  struct Case {
    std::string_view name;
    std::string input;
    std::size_t cid_len;
    bool grease;
    std::string_view message;
  };
  const Case cases[] = {
      {"empty datagram", "", 4, false, UNEXPECTED_END_OF_PACKET},
      {"first byte only", "c0", 4, false, UNEXPECTED_END_OF_PACKET},
      {"version and nothing else", "c0 00000001", 4, false, MALFORMED_CID},
      {"destination id of 21 bytes", "c0 00000001 " + cid21 + " 00", 4, false, MALFORMED_CID},
      {"destination id cut short", "c0 00000001 08 0102", 4, false, MALFORMED_CID},
      {"source id missing", "c0 00000001 00", 4, false, MALFORMED_CID},
      {"fixed bit unset on a long header", "80 00000001 00 00 00 00", 4, false, FIXED_BIT_UNSET},
      {"fixed bit unset on a short header", "00 01020304 00000000", 4, false, FIXED_BIT_UNSET},
      {"short header shorter than the local id", "40 010203", 4, false, PACKET_TOO_SMALL},
      {"token length missing", "c0 00000001 00 00", 4, false, UNEXPECTED_END_OF_PACKET},
      {"token beyond the packet", "c0 00000001 00 00 05 0102", 4, false, TOKEN_OUT_OF_BOUNDS},
      {"token fills the packet, no length", "c0 00000001 00 00 02 0102", 4, false, UNEXPECTED_END_OF_PACKET},
      {"handshake without length", "e0 00000001 00 00", 4, false, UNEXPECTED_END_OF_PACKET},
      {"length one byte beyond the datagram", "e0 00000001 00 00 05 01020304", 4, false,
       TOO_SHORT_FOR_PAYLOAD_LENGTH},
      {"initial length beyond the datagram", "c0 00000001 00 00 00 4010 0102", 4, false,
       TOO_SHORT_FOR_PAYLOAD_LENGTH},
  };
  for (const Case& c : cases) {
    auto result = decode(hex(c.input), c.cid_len, c.grease);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), PacketDecodeError(InvalidHeader{c.message})) << c.name;
    EXPECT_EQ(to_string(result.error()), "invalid header: " + std::string(c.message)) << c.name;
  }
}

TEST(PartialDecode, VersionsNegotiationAndGrease) {
  auto unsupported = decode(hex("c0 00000abc 02 0a0b 01 0c 00"));
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error(), PacketDecodeError(UnsupportedVersion{ConnectionId(hex("0c")), ConnectionId(hex("0a0b")), 0xabc}));
  EXPECT_EQ(to_string(unsupported.error()), "unsupported version abc");

  // Version 0 is Version Negotiation whatever the type bits, even when unsupported.
  auto vn = decode(hex("f5 00000000 01 aa 02 bbcc 00000001 ff00001d"));
  ASSERT_TRUE(vn);
  EXPECT_FALSE(vn->packet.space());
  auto vn_packet = std::move(vn->packet).finish(nullptr);
  ASSERT_TRUE(vn_packet);
  const auto* header = vn_packet->header.get_if<VersionNegotiateHeader>();
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header->random, 0x75);
  EXPECT_EQ(header->src_cid, ConnectionId(hex("bbcc")));
  EXPECT_EQ(platform::hex_encode(vn_packet->payload.view()), "00000001ff00001d");

  // Every bit of its first byte but the form bit is arbitrary (RFC 9000 §17.2.1): a clear
  // fixed bit does not make it invalid, with or without grease_quic_bit.
  for (bool grease : {false, true}) {
    auto bare = decode(hex("80 00000000 00 01 0c 00000001"), 4, grease);
    ASSERT_TRUE(bare) << to_string(bare.error());
    auto bare_packet = std::move(bare->packet).finish(nullptr);
    ASSERT_TRUE(bare_packet);
    ASSERT_NE(bare_packet->header.get_if<VersionNegotiateHeader>(), nullptr);
    EXPECT_EQ(bare_packet->header.get_if<VersionNegotiateHeader>()->random, 0);
    EXPECT_EQ(platform::hex_encode(bare_packet->payload.view()), "00000001");
  }

  // With grease_quic_bit a zero first byte is a short header; the local id length may be 0.
  auto greased = decode(hex("00 01020304 0506070809"), 4, true);
  ASSERT_TRUE(greased);
  EXPECT_EQ(greased->packet.dst_cid(), ConnectionId(hex("01020304")));
  EXPECT_EQ(greased->packet.space(), SpaceId::Data);
  auto tiny = decode(hex("40"), 0);
  ASSERT_TRUE(tiny);
  auto keys = crypto::initial_keys(crypto::TlsVersion::V1, ConnectionId(), Side::Client);
  auto finished = std::move(tiny->packet).finish(keys.header.remote.get());
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error(), PacketDecodeError(InvalidHeader{TOO_SHORT_FOR_SAMPLE}));
}

TEST(PartialDecode, SplitsCoalescedPacketsWithoutCopying) {
  // A Handshake packet with a 20-byte payload, then a short packet.
  auto first = hex("e0 00000001 04 01020304 00 14") ;
  first.resize(first.size() + 20, 0x11);
  auto second = hex("40 01020304 22222222222222222222222222222222222222");
  std::vector<std::uint8_t> datagram = first;
  datagram.insert(datagram.end(), second.begin(), second.end());
  auto decoded = decode(datagram);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->packet.space(), SpaceId::Handshake);
  EXPECT_EQ(decoded->packet.len(), first.size());
  ASSERT_TRUE(decoded->rest);
  EXPECT_TRUE(std::ranges::equal(decoded->rest->view(), second));
  EXPECT_EQ(decoded->packet.data().data() + first.size(), decoded->rest->view().data());

  // The packet just ending at the datagram's end leaves no remainder.
  auto alone = decode(first);
  ASSERT_TRUE(alone);
  EXPECT_FALSE(alone->rest);

  // Too short for a sample once the key is known.
  auto keys = crypto::initial_keys(crypto::TlsVersion::V1, ConnectionId(), Side::Client);
  auto short_handshake = hex("e0 00000001 00 00 13");
  short_handshake.resize(short_handshake.size() + 19, 0);
  auto partial = decode(short_handshake);
  ASSERT_TRUE(partial);
  auto result = std::move(partial->packet).finish(keys.header.remote.get());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), PacketDecodeError(InvalidHeader{TOO_SHORT_FOR_SAMPLE}));
}

TEST(Header, EveryFormRoundTripsThroughProtection) {
  ConnectionId dst(hex("01020304")), src(hex("0506"));
  auto token = platform::Bytes::copy_from(hex("aabbcc"));
  auto n = [](PacketNumber::Width w, std::uint32_t v) { return PacketNumber(w, v); };
  const std::vector<Header> headers = {
      InitialHeader{dst, src, token, n(PacketNumber::Width::U8, 7), 1},
      LongHeader{LongHeaderType::Handshake, dst, src, n(PacketNumber::Width::U16, 0x1234), 1},
      LongHeader{LongHeaderType::ZeroRtt, dst, src, n(PacketNumber::Width::U24, 0x123456), 1},
      ShortHeader{true, true, dst, n(PacketNumber::Width::U32, 0x12345678)},
      ShortHeader{false, false, dst, n(PacketNumber::Width::U8, 1)},
  };
  auto keys = crypto::initial_keys(crypto::TlsVersion::V1, dst, Side::Client);
  for (const Header& header : headers) {
    std::vector<std::uint8_t> out = {0xee};  // encoding starts after what the buffer holds
    auto encoding = header.encode(out);
    EXPECT_EQ(encoding.start, 1u);
    ASSERT_TRUE(encoding.pn);
    EXPECT_EQ(encoding.pn->len, header.number()->len());
    EXPECT_EQ(encoding.pn->has_length_field, !header.is_short());
    std::vector<std::uint8_t> packet(out.begin() + 1, out.end());
    packet.resize(packet.size() + 24, 0x33);
    HeaderEncoding at_zero = encoding;
    at_zero.start = 0;
    if (at_zero.pn->has_length_field) set_payload_length(packet, at_zero);
    std::vector<std::uint8_t> plain = packet;
    keys.header.local->encrypt(encoding.header_len - encoding.pn->len, packet);

    auto decoded = decode(packet);
    ASSERT_TRUE(decoded) << to_string(decoded.error());
    EXPECT_EQ(decoded->packet.space(), header.space());
    EXPECT_EQ(decoded->packet.is_0rtt(), header.is_0rtt());
    auto finished = std::move(decoded->packet).finish(keys.header.local.get());
    ASSERT_TRUE(finished) << to_string(finished.error());
    EXPECT_TRUE(finished->header == header);
    EXPECT_TRUE(std::ranges::equal(finished->header_data.view(), ByteView(plain).first(encoding.header_len)));
    EXPECT_EQ(finished->payload.size(), 24u);
    EXPECT_TRUE(finished->reserved_bits_valid());
  }

  // Retry and Version Negotiation carry no number and need no key.
  for (const Header& header : {Header(RetryHeader{dst, src, 1}), Header(VersionNegotiateHeader{0x6a, dst, src})}) {
    std::vector<std::uint8_t> out;
    auto encoding = header.encode(out);
    EXPECT_FALSE(encoding.pn);
    EXPECT_FALSE(header.is_protected());
    out.insert(out.end(), {9, 9, 9});
    auto decoded = decode(out);
    ASSERT_TRUE(decoded);
    auto finished = std::move(decoded->packet).finish(nullptr);
    ASSERT_TRUE(finished);
    EXPECT_TRUE(finished->header == header);
    EXPECT_EQ(finished->payload.size(), 3u);
  }
}

TEST(Header, ReservedBitsAreCheckedPerForm) {
  // Bit 0x04 is reserved in a long header and the key phase in a short one.
  Packet long_packet{LongHeader{}, platform::Bytes::copy_from(hex("e4")), {}};
  Packet short_packet{ShortHeader{}, platform::Bytes::copy_from(hex("44")), {}};
  Packet short_reserved{ShortHeader{}, platform::Bytes::copy_from(hex("48")), {}};
  EXPECT_FALSE(long_packet.reserved_bits_valid());
  EXPECT_TRUE(short_packet.reserved_bits_valid());
  EXPECT_FALSE(short_reserved.reserved_bits_valid());
}

TEST(PacketNumber, ExpansionAndWidthFollowRfc9000AppendixA) {
  struct Expand {
    std::uint64_t largest_received;  // expected = largest + 1
    PacketNumber truncated;
    std::uint64_t full;
  };
  using W = PacketNumber::Width;
  for (const Expand& c : {Expand{0xa82f30ea, PacketNumber(W::U16, 0x9b32), 0xa82f9b32},
                          Expand{255, PacketNumber(W::U8, 0x00), 256}, Expand{255, PacketNumber(W::U8, 0xff), 255},
                          Expand{0, PacketNumber(W::U8, 0x00), 0}, Expand{0, PacketNumber(W::U8, 0xff), 255},
                          Expand{300, PacketNumber(W::U8, 0x10), 272},
                          // Near the top of the space the result never leaves it.
                          Expand{(1ull << 62) - 2, PacketNumber(W::U8, 0x00), (1ull << 62) - 256}}) {
    EXPECT_EQ(c.truncated.expand(c.largest_received + 1), c.full) << c.largest_received;
  }

  struct Width {
    std::uint64_t number;
    std::optional<std::uint64_t> largest_acked;
    std::optional<std::size_t> len;
  };
  for (const Width& c : {Width{0xac5c02, 0xabe8b3, 2}, Width{0xace8fe, 0xabe8b3, 3}, Width{5, std::nullopt, 1},
                         Width{127, std::nullopt, 1}, Width{128, std::nullopt, 2},
                         Width{(1ull << 31) - 1, std::nullopt, 4}, Width{1ull << 31, std::nullopt, std::nullopt},
                         Width{(1ull << 40), (1ull << 40) - 3, 1}}) {
    auto pn = PacketNumber::for_send(c.number, c.largest_acked);
    ASSERT_EQ(pn.has_value(), c.len.has_value()) << c.number;
    if (!pn) continue;
    EXPECT_EQ(pn->len(), *c.len) << c.number;
    EXPECT_EQ(pn->expand(c.largest_acked.value_or(0) + 1), c.number) << c.number;
  }
}

}  // namespace
}  // namespace veltra_proto::packet

namespace veltra_proto {
namespace {

TEST(BytesMut, SplitsShareStorageAndShortenedPartsGrowBack) {
  BytesMut all = BytesMut::from_vector({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  const std::uint8_t* base = all.data();
  BytesMut tail = all.split_off(6);  // all = [0, 6), tail = [6, 10)
  BytesMut head = all.split_to(2);   // head = [0, 2), all = [2, 6)
  EXPECT_EQ(head.data(), base);
  EXPECT_EQ(all.data(), base + 2);
  EXPECT_EQ(tail.data(), base + 6);
  EXPECT_EQ(all.size(), 4u);
  EXPECT_EQ(all.capacity(), 4u);

  all.truncate(1);
  all[0] = 42;
  all.resize(all.capacity());
  EXPECT_EQ(platform::hex_encode(all.view()), "2a030405");

  platform::Bytes frozen = std::move(head).freeze();
  EXPECT_EQ(frozen.data(), base);
  EXPECT_EQ(platform::hex_encode(frozen.view()), "0001");
  EXPECT_TRUE(head.empty());
  // The frozen part keeps the storage alive after every writer is gone.
  all = BytesMut();
  tail = BytesMut();
  EXPECT_EQ(frozen[1], 1);
}

}  // namespace
}  // namespace veltra_proto
