// KMVP packet batches: golden buffers, the limits at their edges, and zero-copy decoding.

#include "codec_fixtures.hpp"
#include "mesh_vpn/protocol.hpp"
#include "mesh_vpn/schema/packet_batch_generated.h"
#include "test_support/allocation_counter.hpp"

namespace mesh_vpn::protocol {
namespace {

using testing::codec_vectors;
using testing::error_text;
using testing::protocol_text;
using testing::unhex;
using Bytes = std::vector<std::uint8_t>;

std::vector<Bytes> packets_of(std::initializer_list<std::size_t> sizes) {
  std::vector<Bytes> out;
  for (std::size_t size : sizes) out.push_back(Bytes(size, static_cast<std::uint8_t>(out.size() + 1)));
  return out;
}

TEST(PacketBatchGolden, EncodesTheSameBytesAndDecodesInPlace) {
  for (const auto& vector : codec_vectors()["kmvp"]["batches"]) {
    std::vector<Bytes> packets;
    for (const auto& packet : vector["packets"]) packets.push_back(unhex(packet));
    const Bytes golden = unhex(vector["buffer"]);
    EXPECT_EQ(encode(packets).value(), golden);
    auto views = decode(golden);
    ASSERT_TRUE(views) << error_text(views);
    ASSERT_EQ(views->size(), packets.size());
    for (std::size_t i = 0; i < packets.size(); ++i) {
      EXPECT_TRUE(std::ranges::equal((*views)[i], packets[i]));
      // A view into the payload, not a copy.
      EXPECT_GE((*views)[i].data(), golden.data());
      EXPECT_LE((*views)[i].data() + (*views)[i].size(), golden.data() + golden.size());
    }
  }
}

TEST(PacketBatchGolden, MisalignedPayloadsStillYieldViewsIntoThemselves) {
  const Bytes golden = unhex(codec_vectors()["kmvp"]["batches"][0]["buffer"]);
  Bytes shifted(golden.size() + 1);
  std::copy(golden.begin(), golden.end(), shifted.begin() + 1);
  const platform::ByteView payload(shifted.data() + 1, golden.size());
  auto views = decode(payload);
  ASSERT_TRUE(views) << error_text(views);
  EXPECT_EQ((*views)[2].size(), 1500u);
  EXPECT_GE((*views)[0].data(), payload.data());
  EXPECT_LT((*views)[2].data(), payload.data() + payload.size());
}

// The payload's bytes placed `offset` bytes past a 16-byte boundary.
class Placed {
 public:
  Placed(const Bytes& payload, std::size_t offset) : storage_(payload.size() + 32) {
    const auto address = reinterpret_cast<std::uintptr_t>(storage_.data());
    std::uint8_t* start = storage_.data() + (16 - address % 16) % 16 + offset;
    std::copy(payload.begin(), payload.end(), start);
    view_ = platform::ByteView(start, payload.size());
  }
  platform::ByteView view() const { return view_; }

 private:
  Bytes storage_;
  platform::ByteView view_;
};

TEST(PacketBatchDecode, InPlaceAtEveryAlignmentWithoutAllocating) {
  std::vector<Bytes> packets;
  for (std::size_t i = 0; i < 32; ++i) packets.push_back(Bytes(1500 - 37 * i, static_cast<std::uint8_t>(i)));
  const Bytes payload = encode(packets).value();
  // Not even the first misaligned payload a thread sees allocates.
  for (std::size_t offset : {1, 0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}) {
    const Placed placed(payload, offset);
    const auto before = test_support::allocations_on_this_thread();
    auto views = decode(placed.view());
    EXPECT_EQ(test_support::allocations_on_this_thread() - before, 0u) << "offset " << offset;
    ASSERT_TRUE(views) << error_text(views);
    ASSERT_EQ(views->size(), packets.size());
    for (std::size_t i = 0; i < packets.size(); ++i) {
      EXPECT_TRUE(std::ranges::equal((*views)[i], packets[i])) << "offset " << offset << ", packet " << i;
      EXPECT_GE((*views)[i].data(), placed.view().data());
      EXPECT_LE((*views)[i].data() + (*views)[i].size(), placed.view().data() + placed.view().size());
    }
  }
}

// The batch as the FlatBuffers builder makes it, call by call.
Bytes built_by_flatbuffers(const std::vector<Bytes>& packets) {
  flatbuffers::FlatBufferBuilder b;
  std::vector<flatbuffers::Offset<korvanemesh::vpn::IpPacket>> tables;
  for (const auto& packet : packets) tables.push_back(korvanemesh::vpn::CreateIpPacket(b, b.CreateVector(packet)));
  b.Finish(korvanemesh::vpn::CreatePacketBatch(b, b.CreateVector(tables)), korvanemesh::vpn::PacketBatchIdentifier());
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

TEST(PacketBatchEncode, WritesTheFlatBuffersBuildersBytesForEveryShape) {
  // Every count, with lengths of every remainder modulo 4 in every position.
  for (std::size_t count = 1; count <= 32; ++count) {
    for (std::size_t shift = 0; shift < 4; ++shift) {
      std::vector<Bytes> packets;
      for (std::size_t i = 0; i < count; ++i) {
        packets.push_back(Bytes(20 + (i * 5 + shift * 3 + count) % 23 + (i % 3) * 600, static_cast<std::uint8_t>(i)));
      }
      const auto encoded = encode(packets);
      ASSERT_TRUE(encoded) << error_text(encoded);
      EXPECT_EQ(*encoded, built_by_flatbuffers(packets)) << count << " packets, shift " << shift;
    }
  }
}

TEST(PacketBatchEncode, LimitsInTheirOrder) {
  const std::pair<std::vector<Bytes>, std::string> cases[] = {
      {packets_of({20, 1500}), "ok"},
      {std::vector<Bytes>(32, Bytes(1500, 7)), "ok"},
      {{}, "VPN batch must contain 1-32 packets"},
      {std::vector<Bytes>(33, Bytes(40, 7)), "VPN batch must contain 1-32 packets"},
      {packets_of({19}), "VPN packet length 19 is invalid"},
      {packets_of({1501}), "VPN packet length 1501 is invalid"},
      {packets_of({20, 19, 1501}), "VPN packet length 19 is invalid"},
  };
  for (const auto& [packets, expected] : cases) {
    EXPECT_EQ(error_text(encode(packets)), expected == "ok" ? "ok" : protocol_text(expected));
  }
}

// A batch built field by field, to reach what the encoder never writes.
Bytes hand_built(const std::vector<std::optional<Bytes>>& packets, bool with_vector = true) {
  flatbuffers::FlatBufferBuilder b;
  std::vector<flatbuffers::Offset<korvanemesh::vpn::IpPacket>> tables;
  for (const auto& packet : packets) {
    const auto data = packet ? b.CreateVector(*packet) : 0;
    const auto start = b.StartTable();
    if (packet) b.AddOffset(korvanemesh::vpn::IpPacket::VT_DATA, data);
    tables.push_back(flatbuffers::Offset<korvanemesh::vpn::IpPacket>(b.EndTable(start)));
  }
  const auto vector = b.CreateVector(tables);
  const auto start = b.StartTable();
  if (with_vector) b.AddOffset(korvanemesh::vpn::PacketBatch::VT_PACKETS, vector);
  b.Finish(flatbuffers::Offset<korvanemesh::vpn::PacketBatch>(b.EndTable(start)), korvanemesh::vpn::PacketBatchIdentifier());
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

TEST(PacketBatchDecode, RefusalsInTheirOrder) {
  const auto& k = codec_vectors()["kmvp"];
  Bytes other = unhex(k["batches"][0]["buffer"]);
  std::memcpy(other.data() + 4, "KMVC", 4);
  Bytes huge(65'537, 0);
  std::memcpy(huge.data() + 4, "KMVP", 4);
  const std::pair<Bytes, std::string> cases[] = {
      {Bytes{8, 0, 0, 0, 'K', 'M', 'V'}, "invalid or oversized VPN batch"},
      {huge, "invalid or oversized VPN batch"},
      {other, "invalid or oversized VPN batch"},
      {unhex(k["batch_33"]), "malformed VPN batch: record has too many tables"},
      {unhex(k["batch_empty"]), "VPN batch must contain 1-32 packets"},
      {hand_built({Bytes(20, 1), std::nullopt}), "malformed VPN batch: record is not a valid FlatBuffers buffer"},
      {hand_built({Bytes(20, 1)}, false), "malformed VPN batch: record is not a valid FlatBuffers buffer"},
      {hand_built({Bytes(20, 1), Bytes(19, 1)}), "VPN packet length 19 is invalid"},
      {hand_built({Bytes(1501, 1)}), "VPN packet length 1501 is invalid"},
  };
  for (const auto& [buffer, expected] : cases) {
    for (std::size_t offset : {0, 1, 4}) {
      EXPECT_EQ(error_text(decode(Placed(buffer, offset).view())), protocol_text(expected)) << "offset " << offset;
    }
  }
}

// What decode must answer, worked out with the generated accessors on an aligned copy after
// the plain FlatBuffers verifier accepted it: the packets' places, or the refusal's text
// ("malformed" alone where the verifier refused).
std::string reference_decode(const Bytes& buffer, std::vector<std::pair<std::size_t, std::size_t>>& places) {
  if (buffer.size() < BATCH_BUFFER_MIN_BYTES || buffer.size() > BATCH_BUFFER_MAX_BYTES ||
      std::memcmp(buffer.data() + 4, "KMVP", 4) != 0) {
    return protocol_text("invalid or oversized VPN batch");
  }
  const Placed aligned(buffer, 0);
  const std::uint8_t* start = aligned.view().data();
  flatbuffers::Verifier verifier(start, buffer.size(), 4, BATCH_PACKETS_MAX + 1);
  if (!verifier.VerifyBuffer<korvanemesh::vpn::PacketBatch>(nullptr)) return "malformed";
  const auto* packets = korvanemesh::vpn::GetPacketBatch(start)->packets();
  if (packets->size() == 0 || packets->size() > BATCH_PACKETS_MAX) {
    return protocol_text("VPN batch must contain 1-32 packets");
  }
  std::size_t total = 0;
  for (const auto* packet : *packets) {
    const std::size_t length = packet->data()->size();
    if (length < PACKET_MIN_BYTES || length > PACKET_MAX_BYTES) {
      return protocol_text("VPN packet length " + std::to_string(length) + " is invalid");
    }
    total += length;
    if (total > BATCH_PAYLOAD_MAX_BYTES) return protocol_text("VPN batch payload exceeds hard limit");
    places.emplace_back(static_cast<std::size_t>(packet->data()->data() - start), length);
  }
  return "ok";
}

TEST(PacketBatchDecode, AgreesWithTheFlatBuffersVerifierOnDamagedBatchesAtEveryAlignment) {
  // Batches of several shapes, the builder's own and hand-built ones, each damaged many ways:
  // a byte or a 32-bit word replaced at each place of its tables and offsets, or cut short.
  std::vector<Bytes> shapes = {encode(packets_of({20})).value(), encode(packets_of({20, 1500, 33})).value(),
                               encode(std::vector<Bytes>(32, Bytes(40, 3))).value(),
                               hand_built({Bytes(20, 1), std::nullopt}), hand_built({Bytes(21, 1)}, false),
                               unhex(codec_vectors()["kmvp"]["batch_33"])};
  std::uint32_t seed = 7;
  const auto next = [&seed] { return seed = seed * 1'103'515'245u + 12'345u; };
  std::size_t refused = 0;
  std::size_t accepted = 0;
  for (const Bytes& shape : shapes) {
    // The tables and offsets sit before the first packet's bytes, and after every packet.
    for (int trial = 0; trial < 600; ++trial) {
      Bytes damaged = shape;
      const std::size_t at = next() % damaged.size();
      switch (trial % 4) {
        case 0: damaged[at] = static_cast<std::uint8_t>(next()); break;
        case 1: damaged[at] ^= static_cast<std::uint8_t>(1u << (next() % 8)); break;
        case 2: {
          const std::uint32_t word = next() % 3 == 0 ? next() : next() % 96;
          std::memcpy(damaged.data() + (at & ~std::size_t{3}), &word, std::min<std::size_t>(4, damaged.size() - (at & ~std::size_t{3})));
          break;
        }
        default: damaged.resize(std::max<std::size_t>(8, at)); break;
      }
      std::vector<std::pair<std::size_t, std::size_t>> places;
      const std::string expected = reference_decode(damaged, places);
      (expected == "ok" ? accepted : refused) += 1;
      for (std::size_t offset : {0, 1, 2, 3, 5}) {
        const Placed placed(damaged, offset);
        auto views = decode(placed.view());
        const std::string text = error_text(views);
        if (expected == "malformed") {
          EXPECT_TRUE(text.starts_with(protocol_text("malformed VPN batch: "))) << text;
          continue;
        }
        ASSERT_EQ(text, expected) << "trial " << trial << ", offset " << offset;
        if (!views) continue;
        ASSERT_EQ(views->size(), places.size());
        for (std::size_t i = 0; i < places.size(); ++i) {
          EXPECT_EQ((*views)[i].data(), placed.view().data() + places[i].first);
          EXPECT_EQ((*views)[i].size(), places[i].second);
        }
      }
    }
  }
  // Both answers were reached often enough to mean something.
  EXPECT_GT(refused, 500u);
  EXPECT_GT(accepted, 500u);
}

}  // namespace
}  // namespace mesh_vpn::protocol
