#include <gtest/gtest.h>

#include <unordered_set>

#include "veltra_proto/connection_id.hpp"
#include "veltra_proto/stream_id.hpp"

namespace veltra_proto {
namespace {

TEST(StreamId, LayoutAndTexts) {
  struct Case {
    std::uint64_t value;
    Side side;
    Dir dir;
    std::uint64_t index;
    std::string_view text;
  };
  for (const Case& c : {Case{0, Side::Client, Dir::Bi, 0, "client bidirectional stream 0"},
                        Case{7, Side::Server, Dir::Uni, 1, "server unidirectional stream 1"},
                        Case{15, Side::Server, Dir::Uni, 3, "server unidirectional stream 3"},
                        Case{2, Side::Client, Dir::Uni, 0, "client unidirectional stream 0"},
                        Case{5, Side::Server, Dir::Bi, 1, "server bidirectional stream 1"}}) {
    StreamId id(c.value);
    EXPECT_EQ(id.initiator(), c.side);
    EXPECT_EQ(id.dir(), c.dir);
    EXPECT_EQ(id.index(), c.index);
    EXPECT_EQ(StreamId(c.side, c.dir, c.index), id);
    EXPECT_EQ(to_string(id), c.text);
  }
  EXPECT_EQ(debug_string(StreamId(7)), "StreamId(7)");
  EXPECT_EQ(to_string(Dir::Uni), "unidirectional");
  EXPECT_EQ(debug_name(Dir::Bi), "Bi");
  EXPECT_EQ(debug_name(Side::Server), "Server");
}

TEST(ConnectionId, TextsEqualityAndReading) {
  const std::uint8_t bytes[] = {0x0a, 0x0b, 0x0c, 0xff, 0x01};
  Cursor cursor(bytes);
  ConnectionId id = ConnectionId::from_buf(cursor, 4);
  EXPECT_EQ(cursor.remaining(), 1u);
  EXPECT_EQ(to_string(id), "0a0b0cff");
  EXPECT_EQ(debug_string(id), "[10, 11, 12, 255]");
  EXPECT_EQ(to_string(ConnectionId()), "");
  EXPECT_EQ(debug_string(ConnectionId()), "[]");

  // Equal only with equal lengths and bytes; usable as a hash key.
  ConnectionId shorter(ByteView(bytes, 3));
  ConnectionId zero_padded(ByteView(std::array<std::uint8_t, 4>{0x0a, 0x0b, 0x0c, 0x00}));
  EXPECT_NE(id, shorter);
  EXPECT_NE(id, zero_padded);
  EXPECT_EQ(id, ConnectionId(ByteView(bytes, 4)));
  std::unordered_set<ConnectionId> set{id, shorter, ConnectionId()};
  EXPECT_TRUE(set.contains(ConnectionId(ByteView(bytes, 3))));
  EXPECT_FALSE(set.contains(zero_padded));

  std::array<std::uint8_t, 20> max{};
  max.fill(0x11);
  EXPECT_EQ(ConnectionId(max).size(), ConnectionId::MAX_SIZE);
}

}  // namespace
}  // namespace veltra_proto
