#include "relay_lib/transport/stream_batch.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "relay_lib/transport/batched_uni_sender/buffer.hpp"

namespace relay_lib::transport::stream_batch {
namespace {

namespace wire = korvanemesh::stream_batch;
using batched_uni_sender::OwnedWireBuffer;
using Bytes = std::vector<std::uint8_t>;

Bytes packet(std::size_t size, std::uint8_t fill) { return Bytes(size, fill); }

StreamBatchErrorKind encode_error(const std::vector<Bytes>& packets) {
  auto encoded = encode_stream_batch(packets);
  EXPECT_FALSE(encoded.has_value());
  return encoded ? StreamBatchErrorKind::Malformed : encoded.error().kind;
}

TEST(EncodeStreamBatch, RefusesCountsEmptyAndOversizedPacketsInOrder) {
  const std::size_t LIMIT = MAX_PAYLOAD_BYTES;
  struct Case {
    std::string name;
    std::vector<Bytes> packets;
    StreamBatchErrorKind expected;
  };
  const std::vector<Case> cases = {
      {"one packet", {packet(5, 1)}, StreamBatchErrorKind::InvalidMessageCount},
      {"one empty packet", {packet(0, 1)}, StreamBatchErrorKind::InvalidMessageCount},
      {"33 packets", std::vector<Bytes>(33, packet(1, 1)), StreamBatchErrorKind::InvalidMessageCount},
      {"oversized then empty", {packet(LIMIT + 1, 1), packet(0, 1)}, StreamBatchErrorKind::PayloadTooLarge},
      {"empty then oversized", {packet(0, 1), packet(LIMIT + 1, 1)}, StreamBatchErrorKind::EmptyMessage},
      {"sum over the limit", {packet(LIMIT - 10, 1), packet(11, 2)}, StreamBatchErrorKind::PayloadTooLarge},
      {"sum at the limit, framing on top", {packet(LIMIT - 10, 1), packet(10, 2)},
       StreamBatchErrorKind::PayloadTooLarge},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_error(c.packets), c.expected) << c.name;
}

TEST(EncodeStreamBatch, RoundTripsTwoAndThirtyTwoMembersInOrder) {
  for (std::size_t count : {std::size_t{2}, std::size_t{32}}) {
    std::vector<Bytes> packets;
    for (std::size_t i = 0; i < count; ++i) packets.push_back(packet(20 + i * 37, static_cast<std::uint8_t>(i)));
    auto encoded = encode_stream_batch(packets);
    ASSERT_TRUE(encoded.has_value()) << debug_string(encoded.error());
    EXPECT_EQ(platform::as_text(encoded->as_ref().subspan(4, 4)), "KMSB");
    // As received: in a buffer of its own, which the allocator aligns.
    const Bytes received(encoded->as_ref().begin(), encoded->as_ref().end());

    for (platform::ByteView bytes : {encoded->as_ref(), platform::ByteView(received)}) {
      auto decoded = decode_stream_payload(bytes);
      ASSERT_TRUE(decoded.has_value()) << to_string(decoded.error());
      const auto* batch = std::get_if<StreamBatchRef>(&*decoded);
      ASSERT_NE(batch, nullptr);
      ASSERT_EQ(batch->size(), count);
      for (std::size_t i = 0; i < count; ++i) {
        auto member = batch->payload(i);
        EXPECT_EQ(Bytes(member.begin(), member.end()), packets[i]);
        if (bytes.data() == received.data()) {
          // Zero copy: the member lies inside the received bytes.
          EXPECT_GE(member.data(), bytes.data());
          EXPECT_LE(member.data() + member.size(), bytes.data() + bytes.size());
        }
      }
    }
  }
}

TEST(DecodeStreamPayload, UnalignedBytesAreReadFromACopyTheViewKeeps) {
  const std::vector<Bytes> packets = {packet(30, 1), packet(40, 2)};
  auto encoded = encode_stream_batch(packets);
  Bytes shifted(encoded->as_ref().size() + 1);
  std::copy(encoded->as_ref().begin(), encoded->as_ref().end(), shifted.begin() + 1);
  auto decoded = decode_stream_payload(platform::ByteView(shifted).subspan(1));
  ASSERT_TRUE(decoded.has_value());
  std::fill(shifted.begin(), shifted.end(), 0);  // the views do not depend on the input any more
  auto batch = std::get<StreamBatchRef>(std::move(*decoded));
  EXPECT_EQ(Bytes(batch.payload(1).begin(), batch.payload(1).end()), packets[1]);
}

TEST(EncodeStreamBatch, ReadsQueuedPacketsThroughTheirByteView) {
  auto builder = std::make_shared<flatbuffers::DetachedBuffer>([] {
    flatbuffers::FlatBufferBuilder fbb;
    fbb.Finish(fbb.CreateString("shared finished builder"));
    return fbb.Release();
  }());
  auto shared = OwnedWireBuffer::shared(builder, 4);
  ASSERT_TRUE(shared.has_value());
  EXPECT_EQ(shared->size(), builder->size() - 4);
  EXPECT_FALSE(OwnedWireBuffer::shared(builder, builder->size() + 1).has_value());
  std::vector<OwnedWireBuffer> queued = {OwnedWireBuffer(Bytes{1, 2, 3}), *shared};

  auto encoded = encode_stream_batch(queued);
  ASSERT_TRUE(encoded.has_value());
  auto decoded = decode_stream_payload(encoded->as_ref());
  const auto& batch = std::get<StreamBatchRef>(*decoded);
  EXPECT_EQ(Bytes(batch.payload(0).begin(), batch.payload(0).end()), (Bytes{1, 2, 3}));
  auto second = batch.payload(1);
  EXPECT_EQ(Bytes(second.begin(), second.end()), Bytes(builder->data() + 4, builder->data() + builder->size()));
  EXPECT_EQ(queued[0].size(), 3u) << "the caller keeps its packets";
}

// Writes a "KMSB" record field by field, so that tests can break any rule.
struct RawBatch {
  std::optional<std::uint16_t> version = 1;
  std::vector<std::optional<Bytes>> members;  // nullopt: a member without payload
  bool with_messages = true;

  Bytes encode() const {
    flatbuffers::FlatBufferBuilder fbb;
    std::vector<flatbuffers::Offset<wire::StreamMessage>> offsets;
    for (const auto& member : members) {
      flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> payload;
      if (member) payload = fbb.CreateVector(*member);
      auto start = fbb.StartTable();
      if (member) fbb.AddOffset(wire::StreamMessage::VT_PAYLOAD, payload);
      offsets.emplace_back(fbb.EndTable(start));
    }
    flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<wire::StreamMessage>>> list;
    if (with_messages) list = fbb.CreateVector(offsets);
    auto start = fbb.StartTable();
    if (with_messages) fbb.AddOffset(wire::StreamBatch::VT_MESSAGES, list);
    if (version) fbb.AddElement<std::uint16_t>(wire::StreamBatch::VT_VERSION, *version);
    fbb.Finish(flatbuffers::Offset<wire::StreamBatch>(fbb.EndTable(start)), "KMSB");
    return Bytes(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
  }
};

RawBatch members(std::size_t count) {
  RawBatch raw;
  for (std::size_t i = 0; i < count; ++i) raw.members.push_back(Bytes{static_cast<std::uint8_t>(i + 1)});
  return raw;
}

TEST(DecodeStreamPayload, RefusesEachBrokenRuleInCheckOrder) {
  Bytes kmsb_garbage = {0, 0, 0, 0, 'K', 'M', 'S', 'B', 0xff, 0xff};
  Bytes kmsb_root_outside = {0xf0, 0, 0, 0, 'K', 'M', 'S', 'B'};
  Bytes oversized(MAX_PAYLOAD_BYTES + 1, 0);
  oversized[4] = 'K';  // neither batch nor packet: the size decides first

  struct Case {
    std::string name;
    Bytes payload;
    StreamBatchErrorKind expected;
  };
  auto with = [](RawBatch raw, const std::function<void(RawBatch&)>& change) {
    change(raw);
    return raw.encode();
  };
  const std::vector<Case> cases = {
      {"over the receive limit", oversized, StreamBatchErrorKind::PayloadTooLarge},
      {"KMSB but garbage", kmsb_garbage, StreamBatchErrorKind::Malformed},
      {"KMSB with root outside", kmsb_root_outside, StreamBatchErrorKind::Malformed},
      {"no messages list", with(members(2), [](RawBatch& r) { r.with_messages = false; }),
       StreamBatchErrorKind::Malformed},
      {"member without payload", with(members(2), [](RawBatch& r) { r.members[1] = std::nullopt; }),
       StreamBatchErrorKind::Malformed},
      {"version absent", with(members(2), [](RawBatch& r) { r.version = std::nullopt; }),
       StreamBatchErrorKind::UnsupportedVersion},
      {"version 2 with one member", with(members(1), [](RawBatch& r) { r.version = 2; }),
       StreamBatchErrorKind::UnsupportedVersion},
      {"one member", members(1).encode(), StreamBatchErrorKind::InvalidMessageCount},
      {"33 members", members(33).encode(), StreamBatchErrorKind::InvalidMessageCount},
      {"empty member after a count fault", with(members(33), [](RawBatch& r) { r.members[0] = Bytes{}; }),
       StreamBatchErrorKind::InvalidMessageCount},
      {"empty member", with(members(3), [](RawBatch& r) { r.members[1] = Bytes{}; }),
       StreamBatchErrorKind::EmptyMessage},
  };
  for (const auto& c : cases) {
    auto decoded = decode_stream_payload(c.payload);
    ASSERT_FALSE(decoded.has_value()) << c.name;
    EXPECT_EQ(decoded.error().kind, c.expected) << c.name << ": " << to_string(decoded.error());
  }
  // The verifier's own text follows the fixed prefix.
  auto malformed = decode_stream_payload(kmsb_garbage);
  EXPECT_TRUE(to_string(malformed.error()).starts_with("stream batch is malformed: "));
  EXPECT_GT(to_string(malformed.error()).size(), std::string("stream batch is malformed: ").size());
  EXPECT_TRUE(debug_string(malformed.error()).starts_with("Malformed("));
}

TEST(DecodeStreamPayload, AnythingWithoutTheIdentifierIsOneUncheckedPacket) {
  Bytes almost = {1, 2, 3, 4, 'K', 'M', 'S'};
  Bytes other = {1, 2, 3, 4, 'K', 'M', 'S', 'C', 9};
  Bytes at_limit(MAX_PAYLOAD_BYTES, 7);
  for (const Bytes& payload : {Bytes{}, almost, other, at_limit}) {
    auto decoded = decode_stream_payload(payload);
    ASSERT_TRUE(decoded.has_value());
    const auto* single = std::get_if<Single>(&*decoded);
    ASSERT_NE(single, nullptr);
    EXPECT_EQ(single->payload.data(), payload.data());
    EXPECT_EQ(single->payload.size(), payload.size());
  }
}

TEST(StreamBatchError, TextsAndNames) {
  struct Case {
    StreamBatchError error;
    std::string text, name;
  };
  const Case cases[] = {
      {{StreamBatchErrorKind::PayloadTooLarge}, "stream batch exceeds maximum receive size", "PayloadTooLarge"},
      {{StreamBatchErrorKind::InvalidMessageCount}, "stream batch has an invalid message count",
       "InvalidMessageCount"},
      {{StreamBatchErrorKind::EmptyMessage}, "stream batch contains an empty message", "EmptyMessage"},
      {{StreamBatchErrorKind::UnsupportedVersion}, "stream batch has an unsupported version", "UnsupportedVersion"},
      {{StreamBatchErrorKind::Malformed, platform::VerifyError::TooDeep},
       "stream batch is malformed: " + std::string(platform::to_string(platform::VerifyError::TooDeep)),
       "Malformed(" + std::string(platform::to_string(platform::VerifyError::TooDeep)) + ")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_string(c.error), c.text);
    EXPECT_EQ(debug_string(c.error), c.name);
  }
}

}  // namespace
}  // namespace relay_lib::transport::stream_batch
