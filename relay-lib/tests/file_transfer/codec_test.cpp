#include "relay_lib/file_transfer/codec.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "relay_lib/file_transfer/offer_rules.hpp"
#include "relay_lib/schema/file_transfer_generated.h"

namespace relay_lib::file_transfer {
namespace {

namespace wire = korvanemesh::file_transfer;
using Bytes = std::vector<std::uint8_t>;
using Error = FileTransferWireError;
using Builder = flatbuffers::FlatBufferBuilder;

const TransferId ID({0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff});

TransferStop stop(std::uint8_t value) { return *TransferStop::from_value(value); }

// A frame written field by field, so that any rule can be broken.
struct RawFrame {
  std::optional<std::uint16_t> version = 1;
  std::optional<Bytes> transfer_id = Bytes(16, 0x5a);
  std::uint8_t tag = 0;
  // Writes the payload table; none writes no payload.
  std::function<flatbuffers::Offset<void>(Builder&)> payload;

  Bytes encode() const {
    Builder fbb;
    flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> id;
    if (transfer_id) id = fbb.CreateVector(*transfer_id);
    flatbuffers::Offset<void> table;
    if (payload) table = payload(fbb);
    auto start = fbb.StartTable();
    if (payload) fbb.AddOffset(wire::TransferFrame::VT_PAYLOAD, table);
    if (transfer_id) fbb.AddOffset(wire::TransferFrame::VT_TRANSFER_ID, id);
    if (version) fbb.AddElement<std::uint16_t>(wire::TransferFrame::VT_VERSION, *version);
    fbb.AddElement<std::uint8_t>(wire::TransferFrame::VT_PAYLOAD_TYPE, tag, 0);
    fbb.Finish(flatbuffers::Offset<wire::TransferFrame>(fbb.EndTable(start)), "KMFT");
    return Bytes(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
  }
};

// Payload tables with any field values; absent optionals are not written.
auto offer_table(std::optional<std::string> name, std::optional<std::string> media_type, std::uint64_t size,
                 std::optional<std::uint32_t> chunk_bytes, std::uint32_t chunk_count) {
  return [=](Builder& fbb) {
    flatbuffers::Offset<flatbuffers::String> n, m;
    if (name) n = fbb.CreateString(*name);
    if (media_type) m = fbb.CreateString(*media_type);
    auto start = fbb.StartTable();
    fbb.AddElement<std::uint64_t>(wire::Offer::VT_SIZE, size, 0);
    if (name) fbb.AddOffset(wire::Offer::VT_NAME, n);
    if (media_type) fbb.AddOffset(wire::Offer::VT_MEDIA_TYPE, m);
    if (chunk_bytes) fbb.AddElement<std::uint32_t>(wire::Offer::VT_CHUNK_BYTES, *chunk_bytes);
    fbb.AddElement<std::uint32_t>(wire::Offer::VT_CHUNK_COUNT, chunk_count, 0);
    return flatbuffers::Offset<void>(fbb.EndTable(start));
  };
}
auto good_offer() { return offer_table("report.pdf", "application/pdf", 100'000, CHUNK_BYTES, 3); }

auto byte_table(flatbuffers::voffset_t slot, std::optional<Bytes> bytes,
                std::optional<std::pair<flatbuffers::voffset_t, std::uint32_t>> number = std::nullopt) {
  return [=](Builder& fbb) {
    flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> v;
    if (bytes) v = fbb.CreateVector(*bytes);
    auto start = fbb.StartTable();
    if (bytes) fbb.AddOffset(slot, v);
    if (number) fbb.AddElement<std::uint32_t>(number->first, number->second);
    return flatbuffers::Offset<void>(fbb.EndTable(start));
  };
}

// A table of small scalars: (slot, byte width, value), written even when 0.
auto scalar_table(std::vector<std::tuple<flatbuffers::voffset_t, int, std::uint32_t>> fields) {
  return [=](Builder& fbb) {
    auto start = fbb.StartTable();
    for (auto [slot, width, value] : fields) {
      if (width == 1) fbb.AddElement<std::uint8_t>(slot, static_cast<std::uint8_t>(value));
      if (width == 2) fbb.AddElement<std::uint16_t>(slot, static_cast<std::uint16_t>(value));
      if (width == 4) fbb.AddElement<std::uint32_t>(slot, value);
    }
    return flatbuffers::Offset<void>(fbb.EndTable(start));
  };
}

RawFrame frame(std::uint8_t tag, std::function<flatbuffers::Offset<void>(Builder&)> payload) {
  RawFrame raw;
  raw.tag = tag;
  raw.payload = std::move(payload);
  return raw;
}

TEST(DecodeTransferFrame, RefusesEachBrokenRuleInCheckOrder) {
  Bytes oversized(MAX_FRAME_BYTES + 1, 0);
  Bytes kmft_garbage = {0xff, 0xff, 0, 0, 'K', 'M', 'F', 'T', 1, 2, 3, 4};
  const std::string bad_utf8 = "a\xff" "b";
  const std::string zero_width_space = "a\u200Bb";

  struct Case {
    std::string name;
    Bytes bytes;
    Error expected;
  };
  auto with = [](RawFrame raw, const std::function<void(RawFrame&)>& change) {
    change(raw);
    return raw.encode();
  };
  const std::vector<Case> cases = {
      // 1-2: size, then identifier
      {"50,177 bytes, no frame", oversized, Error::FrameTooLarge},
      {"7 bytes", Bytes{0, 0, 0, 0, 'K', 'M', 'F'}, Error::NotTransferFrame},
      {"other identifier", Bytes{8, 0, 0, 0, 'K', 'M', 'S', 'B'}, Error::NotTransferFrame},
      // 3: the verifier and the string and union checks
      {"KMFT garbage", kmft_garbage, Error::Malformed},
      {"tag without payload", frame(1, nullptr).encode(), Error::Malformed},
      {"payload without tag, version 2", with(frame(0, good_offer()), [](RawFrame& r) { r.version = 2; }),
       Error::Malformed},
      {"no transfer id", with(frame(2, scalar_table({})), [](RawFrame& r) { r.transfer_id.reset(); }),
       Error::Malformed},
      {"offer without name", frame(1, offer_table(std::nullopt, {}, 0, CHUNK_BYTES, 0)).encode(), Error::Malformed},
      {"offer name not UTF-8", frame(1, offer_table(bad_utf8, {}, 0, CHUNK_BYTES, 0)).encode(), Error::Malformed},
      {"chunk without data", frame(5, byte_table(wire::Chunk::VT_DATA, std::nullopt)).encode(), Error::Malformed},
      {"finish without digest", frame(7, byte_table(wire::FinishPayload::VT_CONTENT_BLAKE3, std::nullopt)).encode(),
       Error::Malformed},
      // 4: version, before the identifier length and the payload
      {"version absent", with(frame(2, scalar_table({})), [](RawFrame& r) { r.version.reset(); }),
       Error::UnsupportedVersion},
      {"version 2, 15-byte id", with(frame(2, scalar_table({})), [](RawFrame& r) {
         r.version = 2;
         r.transfer_id = Bytes(15, 1);
       }), Error::UnsupportedVersion},
      // 5: identifier length
      {"15-byte id", with(frame(2, scalar_table({})), [](RawFrame& r) { r.transfer_id = Bytes(15, 1); }),
       Error::Malformed},
      {"17-byte id, bad offer", with(frame(1, offer_table("", {}, 0, 1, 0)), [](RawFrame& r) {
         r.transfer_id = Bytes(17, 1);
       }), Error::Malformed},
      // 6: the payload
      {"offer chunk size 65,536 and size too large",
       frame(1, offer_table("a", {}, MAX_FILE_BYTES + 1, 65'536, 0)).encode(), Error::InconsistentOffer},
      {"offer chunk size absent", frame(1, offer_table("a", {}, 1, std::nullopt, 1)).encode(),
       Error::InconsistentOffer},
      {"offer too large", frame(1, offer_table("a", {}, MAX_FILE_BYTES + 1, CHUNK_BYTES, 87'382)).encode(),
       Error::FileTooLarge},
      {"offer count wrong", frame(1, offer_table("", {}, 49'153, CHUNK_BYTES, 1)).encode(), Error::InconsistentOffer},
      {"offer name empty", frame(1, offer_table("", "x", 0, CHUNK_BYTES, 0)).encode(), Error::InvalidName},
      {"offer name format character", frame(1, offer_table(zero_width_space, "x", 0, CHUNK_BYTES, 0)).encode(),
       Error::InvalidName},
      {"offer media type", frame(1, offer_table("a", "text", 0, CHUNK_BYTES, 0)).encode(), Error::Malformed},
      {"accept window absent", frame(3, scalar_table({})).encode(), Error::Malformed},
      {"accept window 0", frame(3, scalar_table({{wire::Accept::VT_WINDOW_CHUNKS, 2, 0}})).encode(), Error::Malformed},
      {"accept window 65", frame(3, scalar_table({{wire::Accept::VT_WINDOW_CHUNKS, 2, 65}})).encode(),
       Error::Malformed},
      {"refuse reason absent", frame(4, scalar_table({})).encode(), Error::Malformed},
      {"refuse reason 10", frame(4, scalar_table({{wire::Refuse::VT_REASON, 1, 10}})).encode(), Error::Malformed},
      {"chunk empty", frame(5, byte_table(wire::Chunk::VT_DATA, Bytes{})).encode(), Error::Malformed},
      {"chunk 49,153 bytes", frame(5, byte_table(wire::Chunk::VT_DATA, Bytes(CHUNK_BYTES + 1, 1))).encode(),
       Error::Malformed},
      {"ack window absent", frame(6, scalar_table({{wire::Ack::VT_NEXT_INDEX, 4, 3}})).encode(), Error::Malformed},
      {"ack received_after 9 bytes",
       frame(6, byte_table(wire::Ack::VT_RECEIVED_AFTER, Bytes(9, 1), {{wire::Ack::VT_WINDOW_CHUNKS, 4}})).encode(),
       Error::Malformed},
      {"finish 31 bytes", frame(7, byte_table(wire::FinishPayload::VT_CONTENT_BLAKE3, Bytes(31, 1))).encode(),
       Error::Malformed},
      {"verdict committed with stop 3",
       frame(8, scalar_table({{wire::Verdict::VT_COMMITTED, 1, 1}, {wire::Verdict::VT_STOP, 1, 3}})).encode(),
       Error::Malformed},
      {"verdict not committed, no stop", frame(8, scalar_table({})).encode(), Error::Malformed},
      {"verdict not committed, stop 10", frame(8, scalar_table({{wire::Verdict::VT_STOP, 1, 10}})).encode(),
       Error::Malformed},
      {"stop reason 0", frame(9, scalar_table({{wire::Stop::VT_REASON, 1, 0}})).encode(), Error::Malformed},
      {"tag 10", frame(10, scalar_table({})).encode(), Error::Malformed},
  };
  for (const auto& c : cases) {
    auto decoded = decode_transfer_frame(c.bytes);
    ASSERT_FALSE(decoded.has_value()) << c.name;
    EXPECT_EQ(decoded.error(), c.expected) << c.name << ": " << to_string(decoded.error());
  }
}

TEST(DecodeTransferFrame, ReadsTheBoundaryValuesOfEachPayload) {
  struct Case {
    std::string name;
    Bytes bytes;
    TransferPayload expected;
  };
  const std::vector<Case> cases = {
      {"committed verdict, any non-zero byte",
       frame(8, scalar_table({{wire::Verdict::VT_COMMITTED, 1, 7}, {wire::Verdict::VT_STOP, 1, 0}})).encode(),
       Verdict{std::nullopt}},
      {"verdict stop 9", frame(8, scalar_table({{wire::Verdict::VT_STOP, 1, 9}})).encode(), Verdict{stop(8)}},
      {"refuse reason 1", frame(4, scalar_table({{wire::Refuse::VT_REASON, 1, 1}})).encode(), Refuse{stop(0)}},
      {"ack without received_after", frame(6, scalar_table({{wire::Ack::VT_WINDOW_CHUNKS, 2, 64}})).encode(),
       Ack{0, {}, 64}},
      {"offer of the largest file, no media type",
       frame(1, offer_table("x", std::nullopt, MAX_FILE_BYTES, CHUNK_BYTES, 87'382)).encode(),
       Offer{"x", std::nullopt, MAX_FILE_BYTES, 87'382}},
  };
  for (const auto& c : cases) {
    auto decoded = decode_transfer_frame(c.bytes);
    ASSERT_TRUE(decoded.has_value()) << c.name << ": " << to_string(decoded.error());
    EXPECT_EQ(decoded->transfer_id, TransferId(std::array<std::uint8_t, 16>{0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a,
                                                                             0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a,
                                                                             0x5a, 0x5a}));
    EXPECT_TRUE(*decoded == (TypedTransferFrame{decoded->transfer_id, c.expected})) << c.name;
  }
}

TEST(TransferFrameCodec, EveryKindRoundTripsWithViewsIntoTheBuffer) {
  const Bytes data(CHUNK_BYTES, 0x42);
  const Bytes bitmap = {0x01, 0x80};
  Finish finish;
  finish.content_blake3.fill(0xcd);
  const std::vector<TransferPayload> payloads = {
      Offer{"Ferien 2024 ✓.jpg", "image/jpeg", 98'305, 3},
      Offer{"empty", std::nullopt, 0, 0},
      OfferReceived{},
      Accept{1},
      Refuse{stop(0)},
      Chunk{7, data},
      Ack{12, bitmap, 64},
      Ack{0, {}, 1},
      finish,
      Verdict{std::nullopt},
      Verdict{stop(6)},
      Stop{stop(8)},
  };
  Builder builder;  // reused for every frame
  for (const auto& payload : payloads) {
    TypedTransferFrame original{ID, payload};
    auto encoded = encode_transfer_frame(builder, original);
    ASSERT_TRUE(encoded.has_value()) << payload.index() << ": " << to_string(encoded.error());
    EXPECT_LE(encoded->size(), MAX_FRAME_BYTES);
    EXPECT_TRUE(is_transfer_frame(*encoded));
    auto decoded = decode_transfer_frame(*encoded);
    ASSERT_TRUE(decoded.has_value()) << payload.index() << ": " << to_string(decoded.error());
    EXPECT_TRUE(*decoded == original) << payload.index();
    Builder fresh;
    EXPECT_EQ(encode_transfer_frame(fresh, original), encoded) << "a reused builder starts clean";
    if (const auto* chunk = std::get_if<Chunk>(&decoded->payload)) {
      EXPECT_GE(chunk->data.data(), encoded->data());
      EXPECT_LE(chunk->data.data() + chunk->data.size(), encoded->data() + encoded->size());
    }
  }
}

TEST(EncodeTransferFrame, RefusesWhatTheDecoderWouldRefuse) {
  const Bytes too_long(CHUNK_BYTES + 1, 1);
  const Bytes nine(9, 1);
  struct Case {
    std::string name;
    TransferPayload payload;
    Error expected;
  };
  const std::vector<Case> cases = {
      {"chunk of 49,153 bytes", Chunk{0, too_long}, Error::Malformed},
      {"empty chunk", Chunk{0, {}}, Error::Malformed},
      {"accept window 65", Accept{65}, Error::Malformed},
      {"accept window 0", Accept{0}, Error::Malformed},
      {"ack window 0", Ack{0, {}, 0}, Error::Malformed},
      {"ack received_after 9 bytes", Ack{0, nine, 8}, Error::Malformed},
      {"offer too large", Offer{"a", std::nullopt, MAX_FILE_BYTES + 1, 0}, Error::FileTooLarge},
      {"offer count", Offer{"a", std::nullopt, 1, 0}, Error::InconsistentOffer},
      {"offer name not UTF-8", Offer{"\xc0\xaf", std::nullopt, 0, 0}, Error::InvalidName},
      {"offer media type", Offer{"a", "text/", 0, 0}, Error::Malformed},
  };
  Builder builder;
  for (const auto& c : cases) {
    auto encoded = encode_transfer_frame(builder, TypedTransferFrame{ID, c.payload});
    ASSERT_FALSE(encoded.has_value()) << c.name;
    EXPECT_EQ(encoded.error(), c.expected) << c.name;
  }
}

TEST(OfferRules, SizeCountNameAndMediaType) {
  const std::string name_255(255, 'n');
  const std::string name_256(256, 'n');
  const std::string media_128 = "text/" + std::string(123, 'p');
  const std::string media_127 = media_128.substr(1);
  struct Case {
    std::string name;
    Offer offer;
    std::optional<Error> expected;
  };
  const std::vector<Case> cases = {
      {"empty file", {"a", std::nullopt, 0, 0}, std::nullopt},
      {"largest file", {"a", std::nullopt, MAX_FILE_BYTES, 87'382}, std::nullopt},
      {"one byte too large, any count", {"a", std::nullopt, MAX_FILE_BYTES + 1, 87'383}, Error::FileTooLarge},
      {"count for one byte past a chunk", {"a", std::nullopt, 49'153, 2}, std::nullopt},
      {"count wrong", {"a", std::nullopt, 49'152, 2}, Error::InconsistentOffer},
      {"count wrong and name empty", {"", std::nullopt, 10, 0}, Error::InconsistentOffer},
      {"name 255 bytes", {name_255, std::nullopt, 0, 0}, std::nullopt},
      {"name 256 bytes", {name_256, std::nullopt, 0, 0}, Error::InvalidName},
      {"name empty", {"", std::nullopt, 0, 0}, Error::InvalidName},
      {"zero-width joiner", {"a\u200Db", std::nullopt, 0, 0}, std::nullopt},
      {"zero-width space", {"a\u200Bb", std::nullopt, 0, 0}, Error::InvalidName},
      {"byte-order mark", {"\uFEFFa", std::nullopt, 0, 0}, Error::InvalidName},
      {"next line U+0085", {"a\u0085", std::nullopt, 0, 0}, Error::InvalidName},
      {"delete U+007F", {"a\x7f", std::nullopt, 0, 0}, Error::InvalidName},
      {"tab", {"a\tb", std::nullopt, 0, 0}, Error::InvalidName},
      {"tag character", {"a\U000E0041", std::nullopt, 0, 0}, Error::InvalidName},
      {"bad name before bad media type", {"\t", "x", 0, 0}, Error::InvalidName},
      {"text/plain", {"a", "text/plain", 0, 0}, std::nullopt},
      {"application/vnd.x+json", {"a", "application/vnd.x+json", 0, 0}, std::nullopt},
      {"text", {"a", "text", 0, 0}, Error::Malformed},
      {"/plain", {"a", "/plain", 0, 0}, Error::Malformed},
      {"text/", {"a", "text/", 0, 0}, Error::Malformed},
      {"text/plain/x", {"a", "text/plain/x", 0, 0}, Error::Malformed},
      {"non-ASCII letter", {"a", "t\u00EBxt/plain", 0, 0}, Error::Malformed},
      {"token starting with +", {"a", "text/+plain", 0, 0}, Error::Malformed},
      {"128 bytes", {"a", media_128, 0, 0}, Error::Malformed},
      {"127 bytes", {"a", media_127, 0, 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto checked = check_offer(c.offer);
    if (c.expected) {
      ASSERT_FALSE(checked.has_value()) << c.name;
      EXPECT_EQ(checked.error(), *c.expected) << c.name;
    } else {
      EXPECT_TRUE(checked.has_value()) << c.name;
    }
  }
}

TEST(OfferRules, FormatCharacterTableEdges) {
  for (char32_t c : {U'\u00AD', U'\u0600', U'\u0605', U'\u061C', U'\u200B', U'\u200E', U'\u200F', U'\u206F',
                     U'\uFEFF', U'\uFFFB', U'\U000110BD', U'\U0001343F', U'\U000E0001', U'\U000E007F'}) {
    EXPECT_TRUE(is_forbidden_name_format_character(c)) << std::hex << static_cast<std::uint32_t>(c);
  }
  for (char32_t c : {U'a', U'\u00AC', U'\u00AE', U'\u0606', U'\u200C', U'\u200D', U'\u2065', U'\uFFF8',
                     U'\uFFFC', U'\U000E0000', U'\U000E0080', U'\x09'}) {
    EXPECT_FALSE(is_forbidden_name_format_character(c)) << std::hex << static_cast<std::uint32_t>(c);
  }
}

TEST(TransferFrameHelpers, ChunkLengths) {
  struct Case {
    std::uint64_t size;
    std::uint32_t index;
    std::optional<std::uint32_t> expected;
  };
  for (auto [size, index, expected] : {Case{98'304, 0, 49'152}, Case{98'304, 1, 49'152}, Case{98'304, 2, {}},
                                       Case{49'153, 1, 1}, Case{0, 0, {}}, Case{MAX_FILE_BYTES, 87'381, 16'384},
                                       Case{MAX_FILE_BYTES, 0xffffffff, {}}}) {
    EXPECT_EQ(chunk_len(size, index), expected) << size << " " << index;
  }
}

TEST(TransferFrameHelpers, TransferIdText) {
  auto parsed = TransferId::parse("00112233445566778899AABBCCDDEEFF");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, ID);
  EXPECT_EQ(parsed->to_string(), "00112233445566778899aabbccddeeff");
  EXPECT_EQ(std::hash<TransferId>{}(*parsed), std::hash<TransferId>{}(ID));
  for (std::string_view bad : {"00112233445566778899aabbccddeef", "00112233445566778899aabbccddeeff0",
                               "00112233445566778899aabbccddeefg", "0x112233445566778899aabbccddeeff",
                               "00112233445566778899aabbccddee f", ""}) {
    auto refused = TransferId::parse(bad);
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_EQ(refused.error(), Error::Malformed);
  }
}

TEST(TransferFrameHelpers, OfferedTransferIdNamesRefusedOffers) {
  RawFrame bad_name = frame(1, offer_table("bad\tname", {}, 0, CHUNK_BYTES, 0));
  bad_name.version = 7;
  EXPECT_FALSE(decode_transfer_frame(bad_name.encode()).has_value());
  auto named = offered_transfer_id(bad_name.encode());
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(named->bytes(), (std::array<std::uint8_t, 16>{0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a,
                                                          0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a}));

  RawFrame short_id = frame(1, good_offer());
  short_id.transfer_id = Bytes(15, 1);
  const Bytes chunk = Bytes{1};
  Builder builder;
  for (const Bytes& bytes : {short_id.encode(), *encode_transfer_frame(builder, {ID, Chunk{0, chunk}}),
                             frame(0, good_offer()).encode(), Bytes{1, 2, 3}}) {
    EXPECT_EQ(offered_transfer_id(bytes), std::nullopt);
  }
}

TEST(FileTransferWireError, Texts) {
  const std::pair<Error, std::string_view> texts[] = {
      {Error::NotTransferFrame, "frame is not a file transfer frame"},
      {Error::FrameTooLarge, "file transfer frame exceeds its size limit"},
      {Error::Malformed, "malformed file transfer frame"},
      {Error::UnsupportedVersion, "unsupported file transfer protocol version"},
      {Error::InconsistentOffer, "file transfer offer is inconsistent"},
      {Error::InvalidName, "file transfer offer has an invalid name"},
      {Error::FileTooLarge, "offered file exceeds the transfer size limit"},
  };
  for (const auto& [error, text] : texts) EXPECT_EQ(to_string(error), text);
}

}  // namespace
}  // namespace relay_lib::file_transfer
