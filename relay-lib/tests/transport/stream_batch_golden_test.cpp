// A stream batch written by independent code (tools/golden/records.py).

#include <gtest/gtest.h>

#include "../api/records_vectors.hpp"
#include "relay_lib/transport/stream_batch.hpp"

namespace relay_lib::transport::stream_batch {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(StreamBatchGolden, DecodesAndEncodesTheSameBytes) {
  for (const auto& v : test::records_vectors()["stream_batches"]) {
    SCOPED_TRACE(v["name"].get<std::string>());
    std::vector<Bytes> packets;
    for (const auto& p : v["packets"]) packets.push_back(test::record_bytes(p));
    const Bytes batch = test::record_bytes(v["batch"]);

    auto decoded = decode_stream_payload(batch);
    ASSERT_TRUE(decoded.has_value()) << to_string(decoded.error());
    const auto& ref = std::get<StreamBatchRef>(*decoded);
    ASSERT_EQ(ref.size(), packets.size());
    for (std::size_t i = 0; i < packets.size(); ++i) {
      EXPECT_EQ(Bytes(ref.payload(i).begin(), ref.payload(i).end()), packets[i]);
    }

    auto encoded = encode_stream_batch(packets);
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(Bytes(encoded->as_ref().begin(), encoded->as_ref().end()), batch);
  }
}

}  // namespace
}  // namespace relay_lib::transport::stream_batch
