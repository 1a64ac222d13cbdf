// The packet builder seals packets that an independent opener (the receive-side decoder and
// the peer's keys) reads back: padding rules, coalescing, the length field, the fixed bit.

#include <gtest/gtest.h>

#include <vector>

#include "veltra_proto/connection/packet_builder/packet_builder.hpp"
#include "veltra_proto/crypto/initial.hpp"
#include "veltra_proto/packet/partial_decode.hpp"

namespace veltra_proto::connection::packet_builder {
namespace {

using packet::PacketNumber;

// Seals packets with the client's keys and opens them with the server's, both derived from one
// connection id. The steps have a fixed order: start_for describes the packet, begin writes its
// header to the buffer, the test appends frames, pad_to sets a minimum size, and seal completes
// and encrypts the packet. Initial keys also serve the Handshake and short-header packets, because
// these tests look at layout and lengths and not at how keys are agreed.
const ConnectionId DST_CID(std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8});
const ConnectionId SRC_CID(std::vector<std::uint8_t>{9, 9, 9, 9});

// One packet after opening. The payload is plaintext without the tag, while packet_len counts the
// packet as sent, with header and tag.
struct Opened {
  Header header;
  std::vector<std::uint8_t> payload;
  std::size_t packet_len = 0;
};

// Decodes the packets of a datagram the way the receiving side does, opening each with the
// server's view of the client keys.
std::vector<Opened> open_datagram(std::vector<std::uint8_t> datagram, const crypto::Keys& keys,
                                  std::size_t short_cid_len, bool grease = false) {
  const std::uint32_t versions[] = {crypto::QUIC_VERSION_1};
  std::vector<Opened> out;
  std::optional<BytesMut> rest = BytesMut::from_vector(std::move(datagram));
  while (rest && !rest->empty()) {
    auto decoded =
        packet::PartialDecode::decode(std::move(*rest), packet::FixedLengthConnectionIdParser{short_cid_len},
                                      versions, grease);
    EXPECT_TRUE(decoded.has_value());
    if (!decoded) break;
    // Has to be read before finish consumes the packet.
    const std::size_t len = decoded->packet.len();
    rest = std::move(decoded->rest);
    // Removes the header protection; until then the packet number cannot be read.
    auto packet = std::move(decoded->packet).finish(keys.header.remote.get());
    EXPECT_TRUE(packet.has_value());
    if (!packet) break;
    // Expanding against 0 gives the right result for the small numbers used here.
    const std::uint64_t number = packet->header.number()->expand(0);
    // Works in place: the payload holds plaintext from here on.
    EXPECT_TRUE(keys.packet.remote->decrypt(number, packet->header_data, packet->payload).has_value());
    out.push_back({packet->header, {packet->payload.view().begin(), packet->payload.view().end()}, len});
  }
  // After a failed step the list holds only the packets opened before it, so callers check its
  // size before they index it.
  return out;
}

PacketStart start_for(Header header, std::size_t capacity, std::size_t datagram_start, const crypto::Keys& keys) {
  PacketStart start{std::move(header)};
  // Read from start.header, since the parameter has been moved from. Taking the truncated value as
  // the full number holds only while the number fits its encoded width, below 256 for the one-byte
  // numbers used here.
  start.full_number = start.header.number()->truncated();
  start.space = start.header.space();
  start.buffer_capacity = capacity;
  // The offset in the buffer where the datagram begins, not the packet. A coalesced second packet
  // passes the same value as the first.
  start.datagram_start = datagram_start;
  start.ack_eliciting = true;
  // The sample size and tag length have to come from the same keys that seal is given later.
  start.sample_size = keys.header.local->sample_size();
  start.tag_len = keys.packet.local->tag_len();
  return start;
}

Header initial_header(std::uint32_t number) {
  return packet::InitialHeader{DST_CID, SRC_CID, {}, PacketNumber(PacketNumber::Width::U8, number),
                               crypto::QUIC_VERSION_1};
}

TEST(PacketBuilder, PaddedInitialFillsTheDatagramExactly) {
  const auto client = crypto::initial_keys(crypto::TlsVersion::V1, DST_CID, Side::Client);
  const auto server = crypto::initial_keys(crypto::TlsVersion::V1, DST_CID, Side::Server);
  std::vector<std::uint8_t> buffer;
  auto builder = PacketBuilder::begin(start_for(initial_header(0), 1452, 0, client), buffer);
  // The plaintext has to end 16 bytes before the capacity to leave room for the tag.
  EXPECT_EQ(builder.fill_limit, 1452 - 16);
  buffer.push_back(0x01);  // PING
  // Asks for plaintext up to 1184 bytes, and the 16-byte tag brings the datagram to 1200.
  builder.pad_to(1200);
  const SealedPacket sealed = builder.seal(buffer, *client.packet.local, *client.header.local);
  EXPECT_TRUE(sealed.padded);
  EXPECT_EQ(sealed.len, 1200u);
  ASSERT_EQ(buffer.size(), 1200u);

  auto packets = open_datagram(buffer, server, 8);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].packet_len, 1200u);
  ASSERT_FALSE(packets[0].payload.empty());
  EXPECT_EQ(packets[0].payload[0], 0x01);
  // PADDING frames are zero bytes, so the rest of the payload has to be zero.
  for (std::size_t i = 1; i < packets[0].payload.size(); ++i) ASSERT_EQ(packets[0].payload[i], 0) << i;
}

TEST(PacketBuilder, LongHeaderPacketsCoalesceAndShortHeaderEndsTheDatagram) {
  const auto client = crypto::initial_keys(crypto::TlsVersion::V1, DST_CID, Side::Client);
  const auto server = crypto::initial_keys(crypto::TlsVersion::V1, DST_CID, Side::Server);
  std::vector<std::uint8_t> buffer;
  auto first = PacketBuilder::begin(start_for(initial_header(3), 1200, 0, client), buffer);
  EXPECT_FALSE(first.is_short_header);
  // A CRYPTO frame with offset 0 and length 3, followed by its data.
  const std::vector<std::uint8_t> crypto_frame = {0x06, 0x00, 0x03, 'a', 'b', 'c'};
  buffer.insert(buffer.end(), crypto_frame.begin(), crypto_frame.end());
  const auto one = first.seal(buffer, *client.packet.local, *client.header.local);
  EXPECT_FALSE(one.padded);

  Header handshake = packet::LongHeader{packet::LongHeaderType::Handshake, DST_CID, SRC_CID,
                                        PacketNumber(PacketNumber::Width::U8, 7), crypto::QUIC_VERSION_1};
  // The datagram still starts at 0 although the buffer already holds the first packet, so pad_to
  // counts both packets towards 1200.
  auto second = PacketBuilder::begin(start_for(handshake, 1200, 0, client), buffer);
  buffer.push_back(0x01);
  second.pad_to(1200);
  const auto two = second.seal(buffer, *client.packet.local, *client.header.local);
  EXPECT_EQ(one.len + two.len, 1200u);

  Header one_rtt = packet::ShortHeader{false, false, DST_CID, PacketNumber(PacketNumber::Width::U8, 9)};
  // This packet opens a new datagram at offset 1200, and begin has already written its header to
  // the buffer. The resize below removes those bytes again.
  EXPECT_TRUE(PacketBuilder::begin(start_for(one_rtt, 1400, 1200, client), buffer).is_short_header);

  buffer.resize(1200);
  auto packets = open_datagram(buffer, server, 8);
  // The length field of the first long header tells the decoder where the second packet begins.
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].header.space(), SpaceId::Initial);
  EXPECT_EQ(packets[0].payload, crypto_frame);
  EXPECT_EQ(packets[1].header.space(), SpaceId::Handshake);
  EXPECT_EQ(packets[1].header.number()->truncated(), 7u);
}

TEST(PacketBuilder, TinyPacketsArePaddedForTheSampleAndTheResetFloor) {
  const auto client = crypto::initial_keys(crypto::TlsVersion::V1, DST_CID, Side::Client);
  const auto server = crypto::initial_keys(crypto::TlsVersion::V1, DST_CID, Side::Server);
  struct Case {
    ConnectionId dst;
    std::size_t expected_len;  // header + padding + tag
  };
  // 1-byte packet number: the sample needs 3 payload bytes. The reset floor wants the
  // payload end 6 bytes past the destination id.
  for (const Case& c : {Case{ConnectionId{}, 1 + 5 + 16}, Case{DST_CID, 1 + 8 + 5 + 16}}) {
    std::vector<std::uint8_t> buffer(10, 0xee);  // an earlier packet of the datagram
    Header header = packet::ShortHeader{false, true, c.dst, PacketNumber(PacketNumber::Width::U8, 1)};
    auto builder = PacketBuilder::begin(start_for(header, 1200, 0, client), buffer);
    const auto sealed = builder.seal(buffer, *client.packet.local, *client.header.local);
    EXPECT_TRUE(sealed.padded);
    // Nothing is appended between begin and seal, so the payload is all padding. With the empty id
    // the packet has 1 first byte, 1 number byte, 4 bytes of padding and 16 of tag, 22 in all; the
    // 8-byte id makes it 30. The sample alone would need only 3 bytes of padding, so the reset
    // floor decides.
    EXPECT_EQ(sealed.len, c.expected_len) << c.dst.size();

    // The decoder has to start at a packet, so the 10 filler bytes are cut off.
    std::vector<std::uint8_t> packet(buffer.begin() + 10, buffer.end());
    auto packets = open_datagram(packet, server, c.dst.size());
    ASSERT_EQ(packets.size(), 1u);
    // The key phase bit lies under header protection, so it reads back correctly only if the mask
    // was applied and removed alike.
    EXPECT_TRUE(packets[0].header.key_phase());
  }
}

TEST(PacketBuilder, GreasedFixedBitIsClearedOnTheWire) {
  const auto client = crypto::initial_keys(crypto::TlsVersion::V1, DST_CID, Side::Client);
  const auto server = crypto::initial_keys(crypto::TlsVersion::V1, DST_CID, Side::Server);
  std::vector<std::uint8_t> buffer;
  auto start = start_for(packet::ShortHeader{false, false, DST_CID, PacketNumber(PacketNumber::Width::U8, 2)}, 1200,
                         0, client);
  // Has to be set before begin, which takes the start values.
  start.clear_fixed_bit = true;
  auto builder = PacketBuilder::begin(start, buffer);
  buffer.push_back(0x01);
  builder.seal(buffer, *client.packet.local, *client.header.local);
  // Header protection does not cover this bit, so it can be read straight from the sealed bytes.
  EXPECT_EQ(buffer[0] & packet::FIXED_BIT, 0);
  // The last argument makes the decoder accept a packet whose fixed bit is cleared.
  EXPECT_EQ(open_datagram(buffer, server, 8, true).size(), 1u);
}

TEST(PacketBuilder, PaddingCountsFromTheDatagramStart) {
  // pad_to only does arithmetic on these fields, so the test needs neither keys nor a buffer.
  PacketBuilder builder;
  builder.datagram_offset = 1300;
  builder.tag_len = 16;
  builder.fill_floor = 1320;
  builder.pad_to(1200);
  // Plaintext may end at 1300 + 1200 − 16 = 2484, counted from the start of the buffer and not of
  // the datagram.
  EXPECT_EQ(builder.fill_floor, 1300u + 1200 - 16);
  // This would give 1304, which is below the floor already set.
  builder.pad_to(20);  // never lowers
  EXPECT_EQ(builder.fill_floor, 1300u + 1200 - 16);
}

}  // namespace
}  // namespace veltra_proto::connection::packet_builder
