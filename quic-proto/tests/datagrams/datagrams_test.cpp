#include <gtest/gtest.h>

#include <vector>

#include "veltra_proto/connection/datagrams/datagrams.hpp"

namespace veltra_proto::connection::datagrams {
namespace {

frame::Datagram datagram(std::size_t len, std::uint8_t fill = 0x5a) {
  return {platform::Bytes::copy_from(std::vector<std::uint8_t>(len, fill))};
}

std::vector<std::size_t> lengths(const std::deque<frame::Datagram>& queue) {
  std::vector<std::size_t> out;
  for (const auto& d : queue) out.push_back(d.data.size());
  return out;
}

TEST(DatagramStateTest, ReceiveWindowCountsPayloadPlus32PerDatagram) {
  DatagramState state;
  EXPECT_EQ(state.received(datagram(68), 100), true);  // 68 + 32 = 100
  EXPECT_EQ(state.received(datagram(69), 100),
            std::unexpected(TransportError::PROTOCOL_VIOLATION("oversized datagram")));
  EXPECT_EQ(state.received(datagram(1), std::nullopt),
            std::unexpected(TransportError::PROTOCOL_VIOLATION("unexpected DATAGRAM frame")));
  EXPECT_EQ(lengths(state.incoming), std::vector<std::size_t>{68});
}

TEST(DatagramStateTest, TheOldestDatagramsMakeRoomForANewOne) {
  DatagramState state;
  EXPECT_EQ(state.received(datagram(10, 1), 100), true);
  EXPECT_EQ(state.received(datagram(30, 2), 100), false);  // 10 + 32 + 30 + 32 > 100
  EXPECT_EQ(lengths(state.incoming), std::vector<std::size_t>{30});
  EXPECT_EQ(state.incoming.front().data[0], 2);
  EXPECT_EQ(state.recv_buffered, 30u);

  DatagramState many;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(many.received(datagram(8), 200));
  EXPECT_EQ(many.incoming.size(), 5u);  // 5 × (8 + 32) = 200
  EXPECT_EQ(many.receive_charge(), 200u);
  EXPECT_EQ(many.received(datagram(150), 200), false);  // needs 182: everything else goes
  EXPECT_EQ(lengths(many.incoming), std::vector<std::size_t>{150});
  EXPECT_EQ(many.recv_buffered, 150u);
}

TEST(DatagramStateTest, LargestPayloadForTheCurrentPath) {
  struct Case {
    std::optional<std::uint64_t> peer;
    std::uint16_t mtu;
    std::size_t cid_len;
    std::size_t tag_len;
    std::optional<std::size_t> max;
  };
  for (const auto& c : {Case{65535, 1200, 8, 16, 1162}, Case{5, 1200, 8, 16, 0}, Case{100, 1200, 8, 16, 91},
                        Case{65535, 1452, 0, 16, 1422}, Case{std::nullopt, 1200, 8, 16, std::nullopt},
                        Case{65535, 20, 8, 16, 0}}) {
    std::optional<VarInt> peer;
    if (c.peer) peer = VarInt::from_u64(*c.peer).value();
    EXPECT_EQ(max_datagram_size(peer, c.mtu, c.cid_len, c.tag_len), c.max) << c.mtu;
  }
  EXPECT_EQ(datagram_tag_len(nullptr, nullptr), 16u);
}

TEST(DatagramStateTest, WritingTakesTheOldestWhenItFitsAndNeverLetsOthersOvertakeIt) {
  DatagramState state;
  state.outgoing.push_back(datagram(100, 1));
  state.outgoing.push_back(datagram(10, 2));
  EXPECT_EQ(state.outgoing.bytes(), 110u);
  EXPECT_TRUE(state.outgoing.can_send_1rtt(103));  // type byte, two-byte length, 100 bytes
  EXPECT_FALSE(state.outgoing.can_send_1rtt(102));

  std::vector<std::uint8_t> packet(20, 0);
  EXPECT_FALSE(state.write(packet, 122));  // 20 + 103 > 122: the small one waits behind it
  EXPECT_EQ(packet.size(), 20u);
  EXPECT_EQ(lengths(state.outgoing.queue()), (std::vector<std::size_t>{100, 10}));
  EXPECT_EQ(state.outgoing.bytes(), 110u);

  EXPECT_TRUE(state.write(packet, 123));
  ASSERT_EQ(packet.size(), 123u);
  EXPECT_EQ(packet[20], 0x31);  // DATAGRAM with length
  EXPECT_EQ(packet[21], 0x40);  // 100 as a two-byte varint
  EXPECT_EQ(packet[22], 100);
  EXPECT_EQ(state.outgoing.bytes(), 10u);
  EXPECT_TRUE(state.write(packet, 1200));
  EXPECT_FALSE(state.write(packet, 1200));  // nothing left
  EXPECT_FALSE(state.outgoing.can_send_1rtt(1200));
  EXPECT_EQ(state.outgoing.bytes(), 0u);
}

TEST(DatagramStateTest, PruningKeepsOnlyDatagramsBelowTheLimit) {
  DatagramState state;
  for (std::size_t len : {500, 1000, 999, 1001, 10}) state.outgoing.push_back(datagram(len));
  state.drop_oversized(1000);
  EXPECT_EQ(lengths(state.outgoing.queue()), (std::vector<std::size_t>{500, 999, 10}));
  EXPECT_EQ(state.outgoing.bytes(), 1509u);
}

}  // namespace
}  // namespace veltra_proto::connection::datagrams
