// KMVP packet batches: golden buffers, the limits at their edges, and zero-copy decoding.

#include "codec_fixtures.hpp"
#include "mesh_vpn/protocol.hpp"
#include "mesh_vpn/schema/packet_batch_generated.h"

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
  for (const auto& [buffer, expected] : cases) EXPECT_EQ(error_text(decode(buffer)), protocol_text(expected));
}

}  // namespace
}  // namespace mesh_vpn::protocol
