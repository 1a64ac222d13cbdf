// File-transfer frames written by independent code (tools/golden/records.py).

#include <gtest/gtest.h>

#include "../api/records_vectors.hpp"
#include "relay_lib/file_transfer/codec.hpp"

namespace relay_lib::file_transfer {
namespace {

using Bytes = std::vector<std::uint8_t>;

TransferStop stop_of(const nlohmann::json& value) { return *TransferStop::from_value(value.get<std::uint8_t>()); }

// The typed payload a vector describes; byte fields view `storage`.
TransferPayload payload_of(const std::string& kind, const nlohmann::json& f, std::vector<Bytes>& storage) {
  auto keep = [&](const nlohmann::json& hex) -> platform::ByteView {
    storage.push_back(test::record_bytes(hex));
    return storage.back();
  };
  if (kind == "Offer") {
    std::optional<std::string_view> media_type;
    if (!f["media_type"].is_null()) media_type = f["media_type"].get_ref<const std::string&>();
    return Offer{f["name"].get_ref<const std::string&>(), media_type, f["size"].get<std::uint64_t>(),
                 f["chunk_count"].get<std::uint32_t>()};
  }
  if (kind == "OfferReceived") return OfferReceived{};
  if (kind == "Accept") return Accept{f["window_chunks"].get<std::uint16_t>()};
  if (kind == "Refuse") return Refuse{stop_of(f["reason"])};
  if (kind == "Chunk") return Chunk{f["index"].get<std::uint32_t>(), keep(f["data"])};
  if (kind == "Ack") {
    return Ack{f["next_index"].get<std::uint32_t>(), keep(f["received_after"]), f["window_chunks"].get<std::uint16_t>()};
  }
  if (kind == "Finish") {
    Finish finish;
    Bytes digest = test::record_bytes(f["content_blake3"]);
    std::copy(digest.begin(), digest.end(), finish.content_blake3.begin());
    return finish;
  }
  if (kind == "Verdict") return Verdict{f["stop"].is_null() ? std::nullopt : std::optional(stop_of(f["stop"]))};
  return Stop{stop_of(f["reason"])};
}

TEST(TransferFrameGolden, DecodesAndEncodesTheSameBytes) {
  // Vectors reference strings inside the parsed document, which lives for the process.
  const auto& vectors = test::records_vectors()["transfer_frames"];
  ASSERT_EQ(vectors.size(), 12u);
  flatbuffers::FlatBufferBuilder builder;
  for (const auto& v : vectors) {
    const std::string kind = v["kind"].get<std::string>();
    SCOPED_TRACE(kind);
    std::vector<Bytes> storage;
    storage.reserve(4);
    Bytes id = test::record_bytes(v["transfer_id"]);
    std::array<std::uint8_t, 16> id_bytes;
    std::copy(id.begin(), id.end(), id_bytes.begin());
    TypedTransferFrame expected{TransferId(id_bytes), payload_of(kind, v["fields"], storage)};
    const Bytes frame = test::record_bytes(v["frame"]);

    auto decoded = decode_transfer_frame(frame);
    ASSERT_TRUE(decoded.has_value()) << to_string(decoded.error());
    EXPECT_TRUE(*decoded == expected);

    auto encoded = encode_transfer_frame(builder, expected);
    ASSERT_TRUE(encoded.has_value()) << to_string(encoded.error());
    EXPECT_EQ(*encoded, frame);
  }
}

}  // namespace
}  // namespace relay_lib::file_transfer
