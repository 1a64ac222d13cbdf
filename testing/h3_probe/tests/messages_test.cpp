/*
 * Checks the message writers against fixed bytes, then MessageReader against streams it must
 * accept and streams it must refuse. Many of the streams are built with those same writers, so the
 * fixed bytes matter: they catch a mistake that writer and reader share and that a round trip
 * would miss.
 */
#include <gtest/gtest.h>

#include "h3_probe/frames.hpp"
#include "h3_probe/messages.hpp"
#include "hex.hpp"

namespace h3_probe {
namespace {

using test::ascii;
using test::hex;

// Joins encoded pieces end to end, as they follow one another on a stream.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST(Messages, WritesTheHandCheckedBytes) {
  // Control stream type 0x00, then SETTINGS (0x04) of length 0.
  EXPECT_EQ(control_stream_preamble(), hex("00 04 00"));
  // HEADERS (0x01) of 18 bytes: the section prefix, :method GET (17), :scheme https (23),
  // :authority (0) with an 11-byte literal, :path "/" (1).
  EXPECT_EQ(get_request("example.com", "/"), hex("01 12 0000 d1 d7 500b 6578616d706c652e636f6d c1"));
  // Neither "h" nor "/a" is a value in the static table, so both go out as literals with a name
  // reference: 50 for :authority, 51 for :path. The section is 2 + 2 + 3 + 4 = 11 bytes, hence 0b.
  EXPECT_EQ(get_request("h", "/a"), hex("01 0b 0000 d1 d7 5001 68 5102 2f61"));
  // :status 200 (25), content-length (4) "5"; 404 is in the table (27), 201 is not.
  EXPECT_EQ(response_head(200, 5), hex("01 06 0000 d9 5401 35"));
  EXPECT_EQ(response_head(404), hex("01 03 0000 db"));
  // Name index 24 overflows the 4-bit prefix as 15 + 9, giving 5f 09; with the section prefix, the
  // length and three digits that makes 8 bytes.
  EXPECT_EQ(response_head(201), hex("01 08 0000 5f09 03 323031"));
  EXPECT_EQ(data_frame_header(5), hex("00 05"));
  // 20,000,000 is 0x01312d00. It needs a four-byte integer, whose size mark turns the leading 01
  // into 81.
  EXPECT_EQ(data_frame_header(20'000'000), hex("00 8131 2d00"));
}

// The unknown frame and the empty DATA frame sit between body parts to show that neither disturbs
// the body or its length.
TEST(Messages, ReadsAResponseCutAnywhere) {
  const Bytes stream = concat({response_head(200, 7), data_frame_header(5), ascii("hello"),
                               hex("21 03 abcdef"),  // a reserved frame type (RFC 9114 §7.2.8)
                               data_frame_header(0), data_frame_header(2), ascii("!!"),
                               headers_frame(std::vector<Field>{{"x-trailer", "t"}})});
  // Pieces of one byte cut every frame header and payload, pieces of three cut at shifting places,
  // and the last size delivers the whole stream in one call.
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, stream.size()}) {
    SCOPED_TRACE(piece);
    Bytes streamed;
    // The sink copies each part, which is only a view into the bytes being fed.
    MessageReader reader([&streamed](ByteView part) { streamed.insert(streamed.end(), part.begin(), part.end()); });
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      ASSERT_TRUE(reader.feed(ByteView(stream).subspan(at, std::min(piece, stream.size() - at))));
    }
    ASSERT_TRUE(reader.finish());
    ASSERT_TRUE(reader.headers());
    EXPECT_EQ(status_of(*reader.headers()), 200u);
    EXPECT_EQ(streamed, ascii("hello!!"));
    // Counted from the payloads, 5 + 0 + 2, even though the sink takes them.
    EXPECT_EQ(reader.body_length(), 7u);
    EXPECT_TRUE(reader.body().empty());  // given to the sink instead
    EXPECT_EQ(reader.trailers(), (std::vector<Field>{{"x-trailer", "t"}}));
  }
  // Without a sink the reader stores the body itself.
  MessageReader keeping;
  ASSERT_TRUE(keeping.feed(stream));
  EXPECT_EQ(keeping.body(), ascii("hello!!"));
}

TEST(Messages, ReadsARequestWithHuffmanCodedValues) {
  // As a peer sends it: :authority Huffman-coded (RFC 7541 §C.4.1), :path plain.
  const Bytes stream = hex("01 1f 0000 d1 d7 50 8c f1e3c2e5f23a6ba0ab90f4ff 510b 2f696e6465782e68746d6c");
  MessageReader reader;
  ASSERT_TRUE(reader.feed(stream));
  ASSERT_TRUE(reader.finish());
  EXPECT_EQ(request_of(*reader.headers()), (Request{"GET", "https", "www.example.com", "/index.html"}));
  // :authority is absent here too, but the missing :path alone causes the error.
  EXPECT_EQ(request_of(std::vector<Field>{{":method", "GET"}, {":scheme", "https"}}),
            std::unexpected(ProbeError::MissingPseudoHeader));
  // One value too short, one too long, and one of the right length with a letter in it.
  for (const char* status : {"20", "2000", "2x0"}) {
    EXPECT_EQ(status_of(std::vector<Field>{{":status", status}}), std::unexpected(ProbeError::MissingPseudoHeader));
  }
}

TEST(Messages, RefusesStreamsThatBreakTheMessageRules) {
  const Bytes head = response_head(200);
  const Bytes trailer = headers_frame(std::vector<Field>{{"x-trailer", "t"}});
  struct Case {
    const char* name;
    Bytes stream;
    ProbeError error;
    // True when feed() must accept the bytes and only finish() can report the error.
    bool at_finish;
  };
  // The oversized section consists of a frame header alone: 80010001 is 65537, one past 64 KiB,
  // and must be refused before any payload comes.
  const Case cases[] = {
      {"DATA before HEADERS", hex("00 01 61"), ProbeError::UnexpectedFrame, false},
      {"SETTINGS on a request stream", concat({head, hex("04 00")}), ProbeError::UnexpectedFrame, false},
      {"PUSH_PROMISE", concat({head, hex("05 01 00")}), ProbeError::UnexpectedFrame, false},
      {"HTTP/2 frame type", concat({head, hex("02 00")}), ProbeError::UnexpectedFrame, false},
      {"DATA after the trailers", concat({head, trailer, hex("00 01 61")}), ProbeError::UnexpectedFrame, false},
      {"field section over 64 KiB", hex("01 80010001"), ProbeError::FieldSectionTooLarge, false},
      {"field section referring to the dynamic table", hex("01 02 0100"), ProbeError::DynamicTableReference, false},
      {"FIN inside a DATA frame", concat({head, hex("00 05 6865")}), ProbeError::Truncated, true},
      {"FIN inside a frame header", concat({head, hex("00")}), ProbeError::Truncated, true},
      {"FIN without HEADERS", hex("21 00"), ProbeError::MissingHeaders, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageReader reader;
    auto fed = reader.feed(c.stream);
    if (c.at_finish) {
      ASSERT_TRUE(fed);
      EXPECT_EQ(reader.finish(), std::unexpected(c.error));
    } else {
      // The 00 fed next is a plausible start of a frame header that a fresh reader would accept,
      // so an error there can only be the stored one.
      EXPECT_EQ(fed, std::unexpected(c.error));
      // The failure sticks.
      EXPECT_EQ(reader.feed(hex("00")), std::unexpected(c.error));
      EXPECT_EQ(reader.finish(), std::unexpected(c.error));
    }
  }
}

}  // namespace
}  // namespace h3_probe
