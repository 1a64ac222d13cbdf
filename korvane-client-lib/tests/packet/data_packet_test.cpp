// Data-packet decoding, call-signal JSON and stream-chunk parsing, as tables of cases.

#include "korvane_client_lib/packet/data_packet.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "korvane_client_lib/schema/data_packet_generated.h"

namespace korvane_client_lib::packet {
namespace {

namespace wire = korvanemesh::packet;

// Builds FlatBuffers tables field by field and decodes them, so absent fields, defaults written
// out and unknown codes can each be tried. A Fields value goes through encode and
// DataPacket::from_fb_bytes, and the result is compared with a whole expected packet or with an
// error; an empty optional leaves its field out of the table. Call-signal text and stream-chunk
// parsing are checked directly on plain values, without the encoder.
struct Fields {
  std::optional<std::uint8_t> packet_type;
  std::optional<std::vector<std::uint8_t>> data;
  std::optional<std::uint8_t> media_type;
  std::optional<std::uint8_t> signal_type;
  std::optional<bool> signal_video;
};

using Bytes = std::vector<std::uint8_t>;
using std::nullopt;

// The packet type has no default argument, so a row must say nullopt openly when it means a table
// without one.
Fields fields(std::optional<std::uint8_t> packet_type, std::optional<Bytes> data = nullopt,
              std::optional<std::uint8_t> media_type = nullopt, std::optional<std::uint8_t> signal_type = nullopt,
              std::optional<bool> signal_video = nullopt) {
  return Fields{packet_type, std::move(data), media_type, signal_type, signal_video};
}

// The defaults stand for what a decoded packet holds in the members its kind doesn't use. The
// audio request row also leans on them: it passes only if a default CallSignal is a request
// without video.
DataPacket expect(DataPacket::Kind kind, Bytes data = {}, std::uint8_t media_type = 0, CallSignal signal = {}) {
  return DataPacket{kind, std::move(data), media_type, signal};
}

// A table with exactly the fields given (defaults written out too, so "present with the
// default value" is covered as well as "absent").
std::vector<std::uint8_t> encode(const Fields& fields) {
  flatbuffers::FlatBufferBuilder builder;
  // Without this the builder drops scalars equal to their schema default, and a written 0 would
  // become the same buffer as an absent field.
  builder.ForceDefaults(true);
  flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> data;
  // FlatBuffers can't build a vector while a table is open, so the data must be written before the
  // table builder starts.
  if (fields.data) data = builder.CreateVector(*fields.data);
  wire::DataPacketBuilder table(builder);
  if (fields.packet_type) table.add_packet_type(*fields.packet_type);
  if (fields.data) table.add_data(data);
  if (fields.media_type) table.add_media_type(*fields.media_type);
  // The cast lets a row write a code that the decoder must refuse, such as 4.
  if (fields.signal_type) table.add_signal_type(static_cast<wire::SignalType>(*fields.signal_type));
  if (fields.signal_video) table.add_signal_video(*fields.signal_video);
  builder.Finish(table.Finish());
  // Copied out because the builder releases its buffer when this function returns.
  return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

TEST(DataPacketTest, DecodesEachKind) {
  struct Case {
    const char* what;
    Fields fields;
    DataPacket expected;
  };
  // Absent fields read as zero or empty: no packet type gives data, no signal type gives a
  // request, and no data gives empty bytes instead of an error. A call signal also drops any data
  // sent with it, as the row carrying byte 7 shows.
  const std::vector<Case> cases = {
      {"no packet type is data", fields(nullopt, Bytes{1, 2, 3}), expect(DataPacket::Kind::Data, {1, 2, 3})},
      {"empty data", fields(0), expect(DataPacket::Kind::Data)},
      {"media 0 when absent", fields(1, Bytes{9}), expect(DataPacket::Kind::Media, {9}, 0)},
      {"media 1", fields(1, Bytes{9}, 1), expect(DataPacket::Kind::Media, {9}, 1)},
      {"video request without signal type", fields(2, Bytes{7}, nullopt, nullopt, true),
       expect(DataPacket::Kind::CallSignal, {}, 0, {CallSignal::Kind::Request, true})},
      {"audio request", fields(2, nullopt, nullopt, 0), expect(DataPacket::Kind::CallSignal)},
      {"accept ignores the video flag", fields(2, nullopt, nullopt, 1, true),
       expect(DataPacket::Kind::CallSignal, {}, 0, {CallSignal::Kind::Accept, false})},
      {"reject", fields(2, nullopt, nullopt, 2), expect(DataPacket::Kind::CallSignal, {}, 0, {CallSignal::Kind::Reject, false})},
      {"end", fields(2, nullopt, nullopt, 3), expect(DataPacket::Kind::CallSignal, {}, 0, {CallSignal::Kind::End, false})},
      {"stream chunk", fields(3, Bytes{0, 5}), expect(DataPacket::Kind::StreamChunk, {0, 5})},
  };
  for (const Case& c : cases) {
    const auto decoded = DataPacket::from_fb_bytes(encode(c.fields));
    ASSERT_TRUE(decoded) << c.what << ": " << to_string(decoded.error());
    EXPECT_EQ(*decoded, c.expected) << c.what;
  }
}

TEST(DataPacketTest, RefusesWithItsTexts) {
  using ErrorKind = DataPacketError::Kind;
  struct Case {
    const char* what;
    Bytes bytes;
    ErrorKind kind;
    std::string expected;
  };
  // These buffers are well formed, so they get past the structure check and fail on the code
  // alone. Media type 2, signal type 4 and packet type 4 each lie one past the highest code
  // accepted in the table above.
  const std::vector<Case> cases = {
      {"media type 2", encode(fields(1, nullopt, 2)), ErrorKind::UnknownMediaType, "Unknown media type"},
      {"signal type 4", encode(fields(2, nullopt, nullopt, 4)), ErrorKind::UnknownSignalType, "Unknown signal type"},
      {"packet type 4", encode(fields(4)), ErrorKind::UnknownPacketType, "Unknown packet type"},
      {"packet type 255", encode(fields(255)), ErrorKind::UnknownPacketType, "Unknown packet type"},
  };
  for (const Case& c : cases) {
    const auto decoded = DataPacket::from_fb_bytes(c.bytes);
    ASSERT_FALSE(decoded) << c.what;
    EXPECT_EQ(decoded.error().kind, c.kind) << c.what;
    EXPECT_EQ(to_string(decoded.error()), c.expected) << c.what;
  }
  // An empty buffer, one shorter than the four-byte root offset, and one whose little-endian
  // offset 0x7fffffff points far beyond its eight bytes.
  for (const Bytes& broken : {Bytes{}, Bytes{1, 2, 3}, Bytes{0xff, 0xff, 0xff, 0x7f, 0, 0, 0, 0}}) {
    const auto decoded = DataPacket::from_fb_bytes(broken);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind, ErrorKind::Record);
    EXPECT_TRUE(to_string(decoded.error()).starts_with("FlatBuffer DataPacket error: ")) << to_string(decoded.error());
  }
}

// Only a request carries a value and so becomes an object; the other kinds are bare JSON strings.
// Whole texts are compared, so added spaces or a renamed key fail.
TEST(DataPacketTest, CallSignalJson) {
  EXPECT_EQ(signal_text({CallSignal::Kind::Request, true}), R"(SIGNAL:{"Request":{"video":true}})");
  EXPECT_EQ(signal_text({CallSignal::Kind::Request, false}), R"(SIGNAL:{"Request":{"video":false}})");
  EXPECT_EQ(signal_text({CallSignal::Kind::Accept, false}), R"(SIGNAL:"Accept")");
  EXPECT_EQ(signal_text({CallSignal::Kind::Reject, false}), R"(SIGNAL:"Reject")");
  EXPECT_EQ(signal_text({CallSignal::Kind::End, false}), R"(SIGNAL:"End")");
}

TEST(DataPacketTest, StreamChunkPayloads) {
  struct Case {
    const char* what;
    Bytes payload;
    std::optional<std::pair<std::string, Bytes>> expected;
  };
  // The first byte gives the length of the media type, and what follows the media type is the
  // chunk. In {3, 'm', 'p', '4', 9} the 3 takes "mp4" and leaves {9}. A length of 5 with one byte
  // behind it gives no chunk.
  const std::vector<Case> cases = {
      {"empty media type is default", {0, 1, 2}, std::pair<std::string, Bytes>{"default", {1, 2}}},
      {"named media type", {3, 'm', 'p', '4', 9}, std::pair<std::string, Bytes>{"mp4", {9}}},
      {"empty chunk", {2, 'o', 'k'}, std::pair<std::string, Bytes>{"ok", {}}},
      {"empty payload", {}, std::nullopt},
      {"length beyond the payload", {5, 'a'}, std::nullopt},
      {"media type not UTF-8", {1, 0xff, 1}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto chunk = parse_stream_chunk(c.payload);
    // Must stop the test on a mismatch, since the lines below read both optionals once the chunk
    // is known to exist.
    ASSERT_EQ(chunk.has_value(), c.expected.has_value()) << c.what;
    if (!chunk) continue;
    EXPECT_EQ(chunk->media_type, c.expected->first) << c.what;
    EXPECT_EQ(Bytes(chunk->chunk.begin(), chunk->chunk.end()), c.expected->second) << c.what;
  }
}

}  // namespace
}  // namespace korvane_client_lib::packet
