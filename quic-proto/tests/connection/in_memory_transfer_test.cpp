// The in-memory transfers the bulk benchmark repeats on one pair of connections.

#include <gtest/gtest.h>

#include "in_memory_transfer.hpp"

namespace veltra_proto::connection::test {
namespace {

// Every transfer takes a stream of its own, so a pair that runs more transfers than the
// server lets the client open at once goes on only if each stream ends and frees its place.
TEST(InMemoryTransfer, OnePairRunsMoreTransfersThanTheServersStreamLimit) {
  constexpr std::uint64_t STREAM_LIMIT = 4;
  constexpr std::size_t TRANSFERS = 3 * STREAM_LIMIT + 1;
  constexpr std::size_t BYTES = in_memory_transfer::WRITE_CHUNK + 1000;
  Endpoints setup;
  setup.server_transport->max_concurrent_uni_streams(VarInt::constant(STREAM_LIMIT));
  ConnectionPair pair(std::move(setup));
  std::vector<std::uint8_t> buf;
  ASSERT_TRUE(in_memory_transfer::establish(pair, buf));
  for (std::size_t i = 0; i < TRANSFERS; ++i) {
    const auto wire_bytes = in_memory_transfer::transfer(pair, buf, BYTES);
    ASSERT_TRUE(wire_bytes) << "transfer " << i << " did not complete";
    EXPECT_GT(*wire_bytes, BYTES);
  }
  EXPECT_EQ(pair.server->streams_state().data_received(), TRANSFERS * BYTES);
  EXPECT_FALSE(pair.client->is_closed());
}

}  // namespace
}  // namespace veltra_proto::connection::test
