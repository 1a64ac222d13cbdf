#include "veltra_proto/frame/frame.hpp"

#include <gtest/gtest.h>

#include "platform/hex.hpp"
#include "platform/utf8.hpp"

namespace veltra_proto::frame {
namespace {

Bytes hex_bytes(std::string_view text) {
  std::string compact;
  for (char c : text)
    if (c != ' ') compact += c;
  return Bytes::from_vector(platform::hex_decode(compact).value());
}

Bytes text_bytes(std::string_view text) { return Bytes::copy_from(platform::as_bytes(text)); }

std::vector<std::expected<Frame, InvalidFrame>> parse_all(Bytes payload) {
  std::vector<std::expected<Frame, InvalidFrame>> out;
  auto iter = Iter::make(std::move(payload));
  EXPECT_TRUE(iter);
  while (auto item = iter->next()) out.push_back(std::move(*item));
  return out;
}

bool same(const Frame& a, const Frame& b) {
  return static_cast<const FrameVariant&>(a) == static_cast<const FrameVariant&>(b);
}

TEST(FrameIter, RejectsAnEmptyPayload) {
  auto iter = Iter::make(Bytes{});
  ASSERT_FALSE(iter);
  EXPECT_EQ(to_string(iter.error()),
            "detected an error with protocol compliance that was not covered by more specific error codes: "
            "packet payload is empty");
}

TEST(FrameIter, MalformedPayloadsStopAtTheFirstBadFrame) {
  struct Case {
    std::string_view name;
    std::string_view payload;
    std::size_t good_frames;  // frames decoded before the error
    std::optional<FrameType> ty;
    std::string_view reason;
  };
  const std::string ncid_long_id = "18 01 00 15 " + std::string(42, 'a') + std::string(32, 'b');
  const std::string ncid_short_token = "18 01 00 04 01020304 " + std::string(30, 'c');
  const Case cases[] = {
      {"unknown type", "21 01", 0, FrameType(0x21), REASON_INVALID_FRAME_ID},
      {"unknown type after ping", "01 21", 1, FrameType(0x21), REASON_INVALID_FRAME_ID},
      {"truncated type keeps the previous type", "01 40", 1, FrameType::PING, REASON_UNEXPECTED_END},
      {"first ack range above largest", "02 05 00 00 06", 0, FrameType::ACK, REASON_MALFORMED},
      {"ack gap beyond smallest", "02 0a 00 01 02 07 00", 0, FrameType::ACK, REASON_MALFORMED},
      {"ack length beyond smallest", "02 0a 00 01 02 00 07", 0, FrameType::ACK, REASON_MALFORMED},
      {"ack missing gap", "02 0a 00 01 02", 0, FrameType::ACK, REASON_UNEXPECTED_END},
      {"ack with no range section", "02 0a 00 00", 0, FrameType::ACK, REASON_UNEXPECTED_END},
      {"ack_ecn missing ce", "03 05 00 00 05 01 02", 0, FrameType::ACK_ECN, REASON_UNEXPECTED_END},
      {"huge ack range count", "02 3f 00 bfffffff 00 00 00", 0, FrameType::ACK, REASON_UNEXPECTED_END},
      {"retire prior to above sequence", "18 01 02 08 0102030405060708", 0, FrameType::NEW_CONNECTION_ID,
       REASON_MALFORMED},
      {"21-byte connection id", ncid_long_id, 0, FrameType::NEW_CONNECTION_ID, REASON_MALFORMED},
      {"empty connection id", "18 01 00 00", 0, FrameType::NEW_CONNECTION_ID, REASON_MALFORMED},
      {"reset token cut short", ncid_short_token, 0, FrameType::NEW_CONNECTION_ID, REASON_UNEXPECTED_END},
      {"missing connection id length", "18 01 00", 0, FrameType::NEW_CONNECTION_ID, REASON_UNEXPECTED_END},
      {"stream length beyond payload", "0a 04 05 6162", 0, FrameType(0x0a), REASON_UNEXPECTED_END},
      {"stream missing offset", "0c 04", 0, FrameType(0x0c), REASON_UNEXPECTED_END},
      {"crypto data cut short", "06 00 04 616263", 0, FrameType::CRYPTO, REASON_UNEXPECTED_END},
      {"path challenge cut short", "1a 01020304", 0, FrameType::PATH_CHALLENGE, REASON_UNEXPECTED_END},
      {"close reason cut short", "1c 0a 00 05 6162", 0, FrameType::CONNECTION_CLOSE, REASON_UNEXPECTED_END},
      {"application close without reason length", "1d 0a", 0, FrameType::APPLICATION_CLOSE,
       REASON_UNEXPECTED_END},
      {"datagram length beyond payload", "31 09 00", 0, FrameType::DATAGRAM_LEN, REASON_UNEXPECTED_END},
      {"ack frequency cut short", "40af 01 02 03", 0, FrameType::ACK_FREQUENCY, REASON_UNEXPECTED_END},
      {"reset stream cut short", "04 01 02", 0, FrameType::RESET_STREAM, REASON_UNEXPECTED_END},
  };
  for (const Case& c : cases) {
    auto frames = parse_all(hex_bytes(c.payload));
    ASSERT_EQ(frames.size(), c.good_frames + 1) << c.name;
    for (std::size_t i = 0; i < c.good_frames; ++i) EXPECT_TRUE(frames[i]) << c.name;
    ASSERT_FALSE(frames.back()) << c.name;
    EXPECT_EQ(frames.back().error(), (InvalidFrame{c.ty, c.reason})) << c.name;
  }
}

TEST(FrameIter, EdgeCasesOfLengthlessAndPaddingFrames) {
  EXPECT_EQ(parse_all(hex_bytes("00")).size(), 1u);
  EXPECT_EQ(parse_all(hex_bytes("0000")).size(), 2u);

  // Skipping PADDING runs yields the other frames only, and still reports a bad frame
  // that follows a run.
  const auto non_padding = [](const std::string& hex) {
    auto iter = Iter::make(hex_bytes(hex));
    EXPECT_TRUE(iter);
    std::vector<std::expected<Frame, InvalidFrame>> out;
    while (auto item = iter->next_skipping_padding()) out.push_back(std::move(*item));
    return out;
  };
  EXPECT_TRUE(non_padding("000000").empty());
  auto between = non_padding("0000 01 00 1e 0000");
  ASSERT_EQ(between.size(), 2u);
  EXPECT_TRUE(same(*between[0], Ping{}));
  EXPECT_TRUE(same(*between[1], HandshakeDone{}));
  auto broken = non_padding("00 01 0000 1a 0102");
  ASSERT_EQ(broken.size(), 2u);
  EXPECT_TRUE(same(*broken[0], Ping{}));
  ASSERT_FALSE(broken[1]);
  EXPECT_EQ(broken[1].error(), (InvalidFrame{FrameType::PATH_CHALLENGE, REASON_UNEXPECTED_END}));

  // Without a length bit STREAM and DATAGRAM take everything after them.
  auto stream = parse_all(hex_bytes("08 04 616263"));
  ASSERT_EQ(stream.size(), 1u);
  EXPECT_TRUE(same(*stream[0], Stream{StreamId(4), 0, false, text_bytes("abc")}));
  auto datagram = parse_all(hex_bytes("30 01 01 00"));
  ASSERT_EQ(datagram.size(), 1u);
  EXPECT_TRUE(same(*datagram[0], Datagram{hex_bytes("010100")}));

  // A type in a longer form than needed, and an empty token, parse.
  auto longer = parse_all(hex_bytes("4001 07 00"));
  ASSERT_EQ(longer.size(), 2u);
  EXPECT_TRUE(same(*longer[0], Ping{}));
  EXPECT_TRUE(same(*longer[1], NewToken{}));

  // An ACK whose first range reaches packet 0.
  auto ack = parse_all(hex_bytes("02 05 00 00 05"));
  ASSERT_EQ(ack.size(), 1u);
  const Ack* a = ack[0]->get_if<Ack>();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(debug_string(*a), "Ack { largest: 5, delay: 0, ecn: None, ranges: [0..=5] }");
}

TEST(FrameCodec, EveryFrameRoundTrips) {
  ArrayRangeSet acked;
  acked.insert({1, 3});
  acked.insert({5, 8});
  acked.insert({20, 21});
  EcnCounts ecn{1, 2, 3};
  std::vector<std::uint8_t> out;
  std::vector<Frame> expected;
  auto inline_frame = [&](FrameType type, std::initializer_list<std::uint64_t> values, Frame frame) {
    put_var(out, type.code());
    for (auto v : values) put_var(out, v);
    expected.push_back(std::move(frame));
  };

  inline_frame(FrameType::PADDING, {}, Padding{});
  inline_frame(FrameType::PING, {}, Ping{});
  Ack::encode(10, acked, nullptr, out);
  expected.push_back(Ack{});  // compared by ranges below
  Ack::encode(3, acked, &ecn, out);
  expected.push_back(Ack{});
  inline_frame(FrameType::RESET_STREAM, {4, 77, 1000}, ResetStream{StreamId(4), VarInt::constant(77), 1000});
  inline_frame(FrameType::STOP_SENDING, {5, 9}, StopSending{StreamId(5), VarInt::constant(9)});
  Crypto crypto{70000, text_bytes("client hello")};
  crypto.encode(out);
  expected.push_back(crypto);
  put_var(out, FrameType::NEW_TOKEN.code());
  put_var(out, 5);
  put_bytes(out, platform::as_bytes("token"));
  expected.push_back(NewToken{text_bytes("token")});
  for (bool with_length : {true, false}) {
    for (auto [offset, fin] : {std::pair<std::uint64_t, bool>{0, false}, {1 << 20, true}}) {
      if (!with_length && offset == 0) continue;
      StreamMeta meta{StreamId(8), {offset, offset + 4}, fin};
      meta.encode(true, out);
      put_bytes(out, platform::as_bytes("data"));
      expected.push_back(Stream{StreamId(8), offset, fin, text_bytes("data")});
    }
  }
  inline_frame(FrameType::MAX_DATA, {1 << 30}, MaxData{VarInt::constant(1 << 30)});
  inline_frame(FrameType::MAX_STREAM_DATA, {2, 600}, MaxStreamData{StreamId(2), 600});
  inline_frame(FrameType::MAX_STREAMS_BIDI, {100}, MaxStreams{Dir::Bi, 100});
  inline_frame(FrameType::MAX_STREAMS_UNI, {101}, MaxStreams{Dir::Uni, 101});
  inline_frame(FrameType::DATA_BLOCKED, {7}, DataBlocked{7});
  inline_frame(FrameType::STREAM_DATA_BLOCKED, {3, 8}, StreamDataBlocked{StreamId(3), 8});
  inline_frame(FrameType::STREAMS_BLOCKED_BIDI, {9}, StreamsBlocked{Dir::Bi, 9});
  inline_frame(FrameType::STREAMS_BLOCKED_UNI, {10}, StreamsBlocked{Dir::Uni, 10});
  NewConnectionId ncid{3, 1, ConnectionId(std::array<std::uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}), {}};
  ncid.reset_token.fill(0xab);
  ncid.encode(out);
  expected.push_back(ncid);
  inline_frame(FrameType::RETIRE_CONNECTION_ID, {2}, RetireConnectionId{2});
  put_var(out, FrameType::PATH_CHALLENGE.code());
  put_u64(out, 0x0102030405060708ull);
  expected.push_back(PathChallenge{0x0102030405060708ull});
  put_var(out, FrameType::PATH_RESPONSE.code());
  put_u64(out, 0xfffefdfcfbfaf9f8ull);
  expected.push_back(PathResponse{0xfffefdfcfbfaf9f8ull});
  ConnectionClose close{transport_error::Code::PROTOCOL_VIOLATION, FrameType::ACK, text_bytes("bad ack")};
  close.encode(out, 1000);
  expected.push_back(Close{close});
  ConnectionClose bare{transport_error::Code::NO_ERROR, std::nullopt, Bytes{}};
  bare.encode(out, 1000);
  expected.push_back(Close{bare});
  ApplicationClose app{VarInt::constant(0x1234), text_bytes("bye")};
  app.encode(out, 1000);
  expected.push_back(Close{app});
  inline_frame(FrameType::HANDSHAKE_DONE, {}, HandshakeDone{});
  inline_frame(FrameType::IMMEDIATE_ACK, {}, ImmediateAck{});
  inline_frame(FrameType::ACK_FREQUENCY, {1, 2, 1000, 3},
               AckFrequency{VarInt::constant(1), VarInt::constant(2), VarInt::constant(1000), VarInt::constant(3)});
  Datagram with_len{text_bytes("unreliable")};
  with_len.encode(true, out);
  expected.push_back(with_len);
  Datagram last{text_bytes("to the end")};
  last.encode(false, out);
  expected.push_back(last);

  auto frames = parse_all(Bytes::from_vector(std::move(out)));
  ASSERT_EQ(frames.size(), expected.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    ASSERT_TRUE(frames[i]) << i << " " << frames[i].error();
    if (const Ack* ack = frames[i]->get_if<Ack>()) {
      ArrayRangeSet decoded;
      auto iter = ack->iter();
      while (auto range = iter.next()) decoded.insert(*range);
      EXPECT_EQ(decoded, acked);
      EXPECT_EQ(ack->ecn.has_value(), ack->delay == 3);
      if (ack->ecn) {
        EXPECT_EQ(*ack->ecn, ecn);
      }
      continue;
    }
    EXPECT_TRUE(same(*frames[i], expected[i])) << i << " " << *frames[i];
    EXPECT_EQ(frames[i]->ty(), expected[i].ty()) << i;
  }
}

TEST(FrameCodec, AckEncodingMatchesTheWireLayout) {
  ArrayRangeSet ranges;
  ranges.insert({1, 3});
  ranges.insert({5, 8});
  std::vector<std::uint8_t> out;
  Ack::encode(10, ranges, nullptr, out);
  // type, largest 7, delay 10, range count 1, first range 2, gap 1, length 1.
  EXPECT_EQ(platform::hex_encode(out), "02070a01020101");
  auto frames = parse_all(Bytes::from_vector(std::move(out)));
  EXPECT_EQ(debug_string(*frames.at(0)->get_if<Ack>()), "Ack { largest: 7, delay: 10, ecn: None, ranges: [5..=7,1..=2] }");
}

TEST(FrameCodec, StreamControlEncodersWriteTheWireLayout) {
  struct Case {
    std::vector<std::uint8_t> encoded;
    std::string_view hex;
  };
  auto encoded = [](const auto& frame) {
    std::vector<std::uint8_t> out;
    frame.encode(out);
    return out;
  };
  const Case cases[] = {
      {encoded(ResetStream{StreamId(4), VarInt::constant(77), 1000}), "0404404d43e8"},
      {encoded(StopSending{StreamId(5), VarInt::constant(9)}), "050509"},
      {encoded(MaxData{VarInt::constant(1 << 30)}), "10c000000040000000"},
      {encoded(MaxStreamData{StreamId(2), 600}), "11024258"},
      {encoded(MaxStreams{Dir::Bi, 100}), "124064"},
      {encoded(MaxStreams{Dir::Uni, 101}), "134065"},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::hex_encode(c.encoded), c.hex);
}

TEST(FrameCodec, CloseFramesFitTheirBudget) {
  const std::string reason(300, 'r');
  struct Case {
    Close close;
    std::size_t budget;
  };
  const Case cases[] = {
      {ConnectionClose{transport_error::Code::PROTOCOL_VIOLATION, FrameType::STREAM, text_bytes(reason)}, 40},
      {ConnectionClose{transport_error::Code::crypto(120), std::nullopt, text_bytes(reason)}, 26},
      {ConnectionClose{transport_error::Code::NO_ERROR, std::nullopt, text_bytes("short")}, 100},
      {ApplicationClose{VarInt::constant(3), text_bytes(reason)}, 64},
      // An eight-byte application code still fits: the fixed part counts its real size.
      {ApplicationClose{VarInt::constant(1ull << 40), text_bytes(reason)}, 30},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> out;
    encode(c.close, out, c.budget);
    EXPECT_LE(out.size(), c.budget);
    auto frames = parse_all(Bytes::from_vector(std::vector<std::uint8_t>(out)));
    ASSERT_EQ(frames.size(), 1u);
    ASSERT_TRUE(frames[0]);
    const Close* close = frames[0]->get_if<Close>();
    ASSERT_NE(close, nullptr);
    const Bytes& got = std::visit([](const auto& v) -> const Bytes& { return v.reason; }, *close);
    const Bytes& sent = std::visit([](const auto& v) -> const Bytes& { return v.reason; }, c.close);
    EXPECT_TRUE(std::ranges::equal(got.view(), sent.view().first(got.size())));
    EXPECT_GT(got.size(), 0u);
  }
  // The fixed three bytes, the frame type and the two-byte size of the full reason length
  // leave 40 - 3 - 1 - 2 = 34 reason bytes, whose own length takes one byte.
  std::vector<std::uint8_t> out;
  ConnectionClose{transport_error::Code::PROTOCOL_VIOLATION, FrameType::STREAM, text_bytes(reason)}.encode(out, 40);
  EXPECT_EQ(out.size(), 1 + 1 + 1 + 1 + 34u);
}

TEST(FrameTexts, TypesFramesAndCloses) {
  struct Case {
    std::uint64_t code;
    std::string_view display;
    std::string_view debug;
  };
  for (const Case& c : {Case{0x1c, "CONNECTION_CLOSE", "CONNECTION_CLOSE"}, Case{0x0b, "STREAM", "Type(0b)"},
                        Case{0x31, "DATAGRAM", "Type(31)"}, Case{0x2a, "<unknown 2a>", "Type(2a)"},
                        Case{0xaf, "ACK_FREQUENCY", "ACK_FREQUENCY"}, Case{0x03, "ACK_ECN", "ACK_ECN"}}) {
    EXPECT_EQ(to_string(FrameType(c.code)), c.display);
    EXPECT_EQ(debug_string(FrameType(c.code)), c.debug);
  }
  EXPECT_EQ(Frame(Stream{StreamId(0), 5, true, {}}).ty(), FrameType(0x0d));
  EXPECT_EQ(Frame(Stream{StreamId(0), 0, false, {}}).ty(), FrameType(0x08));
  EXPECT_EQ(Frame(Ack{}).ty(), FrameType::ACK);
  EXPECT_FALSE(Frame(Ack{}).is_ack_eliciting());
  EXPECT_FALSE(Frame(Close{ApplicationClose{}}).is_ack_eliciting());
  EXPECT_TRUE(Frame(Ping{}).is_ack_eliciting());
  EXPECT_TRUE(Frame(PathChallenge{}).is_probing());
  EXPECT_FALSE(Frame(Ping{}).is_probing());

  EXPECT_EQ(to_string(ConnectionClose{transport_error::Code::NO_VIABLE_PATH, std::nullopt, hex_bytes("6869ff")}),
            "no viable network path exists: hi\xef\xbf\xbd");
  EXPECT_EQ(to_string(ApplicationClose{VarInt::constant(7), {}}), "7");
  EXPECT_EQ(to_string(ApplicationClose{VarInt::constant(7), text_bytes("done")}), "done (code 7)");
  EXPECT_EQ(platform::lossy_utf8(platform::as_bytes("\xe2\x82\xac \xe2\x82 \xf0\x9f\x98\x80 \xc0\xaf")),
            "\xe2\x82\xac \xef\xbf\xbd \xf0\x9f\x98\x80 \xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(debug_string(InvalidFrame{FrameType::ACK, REASON_MALFORMED}),
            "InvalidFrame { ty: Some(ACK), reason: \"malformed\" }");
  EXPECT_EQ(to_string(to_transport_error(InvalidFrame{FrameType::CONNECTION_CLOSE, REASON_MALFORMED})),
            "received a frame that was badly formatted in CONNECTION_CLOSE: malformed");
}

}  // namespace
}  // namespace veltra_proto::frame
