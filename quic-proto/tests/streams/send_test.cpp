// The send buffer's frame ranges, acknowledgement release and rewind, and the send half's
// states.

#include "veltra_proto/connection/streams/send.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace veltra_proto::connection::streams {
namespace {

std::vector<std::uint8_t> counting(std::size_t n, std::size_t from = 0) {
  std::vector<std::uint8_t> out(n);
  std::iota(out.begin(), out.end(), static_cast<std::uint8_t>(from));
  return out;
}

SendBuffer buffer_with(std::size_t n) {
  SendBuffer buffer;
  buffer.write(Bytes::from_vector(counting(n)));
  return buffer;
}

TEST(SendBuffer, NewDataFramesSpendRoomOnOffsetAndLength) {
  struct Case {
    std::uint64_t sent_before;
    std::size_t written;
    std::size_t max_len;
    TransmitRange expected;
  };
  const Case cases[] = {
      {0, 1'000, 100, {{0, 100}, false}},                // offset 0 costs nothing, fills the room
      {64, 1'000, 100, {{64, 162}, false}},              // offset 64 costs 2 bytes
      {0, 50, 100, {{0, 50}, true}},                     // the rest is shorter: explicit length
      {16'384, 20'000, 100, {{16'384, 16'480}, false}},  // a 4-byte offset
      {0, 0, 100, {{0, 0}, true}},                       // nothing to send: an empty range
  };
  for (const Case& c : cases) {
    SendBuffer buffer = buffer_with(c.written);
    if (c.sent_before > 0) buffer.poll_transmit(c.sent_before);  // from offset 0 the room is all data
    ASSERT_EQ(buffer.unsent(), c.sent_before);
    EXPECT_EQ(buffer.poll_transmit(c.max_len), c.expected) << c.sent_before << " " << c.max_len;
  }
}

TEST(SendBuffer, LostRangesGoFirstAndAreSplitToFit) {
  SendBuffer buffer = buffer_with(3'000);
  EXPECT_EQ(buffer.poll_transmit(1'000).range, (Range{0, 1'000}));
  EXPECT_EQ(buffer.poll_transmit(1'000).range, (Range{1'000, 1'998}));
  buffer.retransmit({100, 1'500});
  // 100 needs 2 bytes of offset.
  EXPECT_EQ(buffer.poll_transmit(1'000), (TransmitRange{{100, 1'098}, false}));
  EXPECT_TRUE(buffer.has_retransmits());
  EXPECT_EQ(buffer.poll_transmit(1'000), (TransmitRange{{1'098, 1'500}, true}));
  EXPECT_FALSE(buffer.has_retransmits());
  EXPECT_EQ(buffer.poll_transmit(1'000).range.start, 1'998u);
}

TEST(SendBuffer, RewoundDataIsSentBeforeNeverSentData) {
  SendBuffer buffer = buffer_with(1'500);
  buffer.poll_transmit(400);  // [0, 400)
  buffer.poll_transmit(402);  // [400, 800), 2 bytes of offset
  buffer.poll_transmit(202);  // [800, 1000)
  ASSERT_EQ(buffer.unsent(), 1'000u);
  buffer.rewind();
  EXPECT_EQ(buffer.first_sent_end(), 1'000u);
  EXPECT_EQ(buffer.never_sent(), 500u);
  EXPECT_TRUE(buffer.has_resend());
  std::vector<Range> frames;
  while (buffer.has_unsent()) frames.push_back(buffer.poll_transmit(700).range);
  ASSERT_GE(frames.size(), 3u);
  for (const Range& r : frames) EXPECT_TRUE(r.end <= 1'000 || r.start >= 1'000) << r;
  EXPECT_EQ(frames.back().end, 1'500u);
}

TEST(SendBuffer, AcknowledgementsReleaseOnlyTheAcknowledgedPrefix) {
  SendBuffer buffer;
  buffer.write(Bytes::from_vector(counting(15)));
  buffer.write(Bytes::from_vector(counting(15, 15)));
  buffer.ack({10, 20});
  EXPECT_EQ(buffer.unacked_total(), 30u);
  EXPECT_EQ(buffer.unacked_bytes(), 20u);
  buffer.ack({0, 10});
  EXPECT_EQ(buffer.acked_base(), 20u);
  EXPECT_EQ(buffer.unacked_total(), 10u);
  EXPECT_EQ(buffer.unacked_bytes(), 10u);
  EXPECT_EQ(buffer.segments(), 1u);  // the first segment went, the second was advanced
  buffer.ack({0, 15});               // below the base: nothing
  EXPECT_EQ(buffer.unacked_total(), 10u);
  std::vector<std::uint8_t> out;
  buffer.copy_range({22, 30}, out);
  EXPECT_EQ(out, counting(8, 22));
}

TEST(SendBuffer, AcknowledgedDataIsNeverSentAgain) {
  SendBuffer buffer = buffer_with(1'000);
  buffer.poll_transmit(500);  // [0, 500)
  buffer.retransmit({0, 500});
  buffer.ack({0, 300});  // a late acknowledgement of the first copy
  EXPECT_EQ(buffer.poll_transmit(1'000).range, (Range{300, 500}));
  buffer.retransmit({300, 500});
  buffer.ack({0, 500});
  EXPECT_EQ(buffer.poll_transmit(1'000).range, (Range{500, 1'000}));
  std::vector<std::uint8_t> out;
  buffer.copy_range({500, 1'000}, out);
  EXPECT_EQ(out, counting(500, 500));
}

TEST(SendBuffer, CopyRangeSpansSegments) {
  SendBuffer buffer;
  for (int i = 0; i < 5; ++i) buffer.write(Bytes::from_vector(counting(10, 10 * i)));
  std::vector<std::uint8_t> out;
  buffer.copy_range({5, 37}, out);
  EXPECT_EQ(out, counting(32, 5));
}

// Ranges framed in order, resent from further back, and read after acknowledgements
// released whole and partial segments: each copy holds the stream's own bytes.
TEST(SendBuffer, CopyRangeFindsTheSegmentsOfAnyRange) {
  SendBuffer buffer;
  std::size_t written = 0;
  for (std::size_t i = 0; i < 60; ++i) {
    const std::size_t n = 1 + (i * 7) % 23;
    buffer.write(Bytes::from_vector(counting(n, written)));
    written += n;
  }
  const auto expect_copy = [&](Range range) {
    std::vector<std::uint8_t> out;
    buffer.copy_range(range, out);
    EXPECT_EQ(out, counting(range.length(), range.start)) << range;
    buffer.prefetch_after(range.end);
  };
  for (std::uint64_t at = 0; at + 9 <= written; at += 9) expect_copy({at, at + 9});
  expect_copy({3, 4});
  expect_copy({written - 30, written});
  expect_copy({100, 180});
  expect_copy({181, 182});
  buffer.ack({0, 95});  // whole segments and the start of one
  for (std::uint64_t at = 95; at + 5 <= written; at += 5) expect_copy({at, at + 5});
  expect_copy({95, written});
  buffer.ack({95, 400});
  expect_copy({400, 401});
  expect_copy({written - 1, written});
  expect_copy({401, 450});
}

TEST(Send, WriteTakesTheSmallerOfLimitAndCredit) {
  const auto data = counting(1'000);
  struct Case {
    std::uint64_t limit;
    std::uint64_t credit;
    std::size_t bytes;
    std::size_t chunks;
  };
  const Case cases[] = {
      {300, 1'000'000, 300, 0}, {1'000'000, 400, 400, 0}, {1'000, 1'000, 1'000, 1}, {5'000, 5'000, 1'000, 1}};
  for (const Case& c : cases) {
    Send send(c.credit);
    ByteSlice source(data);
    EXPECT_EQ(send.write(source, c.limit), (WriteOutcome{c.bytes, c.chunks})) << c.limit << " " << c.credit;
  }
  Send send(10);
  ByteSlice empty({});
  EXPECT_EQ(send.write(empty, 10), (WriteOutcome{0, 0}));
  ByteSlice source(data);
  ASSERT_TRUE(send.write(source, 100));
  EXPECT_EQ(send.write(source, 100), std::unexpected(StreamWriteError::blocked()));
  EXPECT_FALSE(send.writable());
  EXPECT_TRUE(send.increase_max_data(20));   // was blocked by its own credit
  EXPECT_FALSE(send.increase_max_data(15));  // not an increase
  EXPECT_FALSE(send.increase_max_data(30));  // not blocked any more
}

// The written bytes as the send buffer holds them, copied out.
std::vector<std::uint8_t> held(const Send& send) {
  std::vector<std::uint8_t> out;
  send.pending().copy_range({send.pending().acked_base(), send.pending().offset()}, out);
  return out;
}

TEST(SendChunkPool, WritesShareBlocksAndAcknowledgedBlocksAreUsedAgain) {
  SendChunkPool pool;
  // A small write with no block in use gets a buffer of its own.
  const auto small = counting(10);
  const Bytes alone = pool.copy(small);
  EXPECT_EQ(alone.to_vector(), small);

  // Writes fill a block one after another; one that does not fit is cut at its end.
  const auto first = counting(40'000);
  const auto second = counting(40'000, 7);
  const Bytes a = pool.copy(first);
  const Bytes b = pool.copy(second);
  EXPECT_EQ(a.to_vector(), first);
  EXPECT_EQ(b.size(), SendChunkPool::BLOCK_SIZE - first.size());
  EXPECT_EQ(a.data() + a.size(), b.data());
  Bytes c = pool.copy(platform::ByteView(second).subspan(b.size()));
  EXPECT_EQ(c.size(), second.size() - b.size());
  std::vector<std::uint8_t> joined = b.to_vector();
  const auto tail = c.to_vector();
  joined.insert(joined.end(), tail.begin(), tail.end());
  EXPECT_EQ(joined, second);
  // With a block in use, small writes share it.
  Bytes d = pool.copy(small);
  EXPECT_EQ(c.data() + c.size(), d.data());

  // Once nobody holds a chunk of the block being filled, it is filled from the start again.
  const std::uint8_t* start = c.data();
  c = Bytes();
  d = Bytes();
  const Bytes e = pool.copy(first);
  EXPECT_EQ(e.data(), start);
  EXPECT_EQ(e.to_vector(), first);
}

TEST(SendChunkPool, ReleasedBlocksWaitForReuseUpToTheBound) {
  const std::size_t before = SendChunkPool::idle_blocks();
  std::vector<Bytes> chunks;
  {
    SendChunkPool pool;
    const std::vector<std::uint8_t> block(SendChunkPool::BLOCK_SIZE, 0x5a);
    for (int i = 0; i < 3; ++i) chunks.push_back(pool.copy(block));
  }
  // Blocks came from the idle list first; the pool is gone, but its chunks still hold them.
  const std::size_t during = SendChunkPool::idle_blocks();
  EXPECT_EQ(during, before >= 3 ? before - 3 : 0);
  chunks.clear();
  EXPECT_EQ(SendChunkPool::idle_blocks(), std::min(during + 3, SendChunkPool::MAX_IDLE_BLOCKS));
}

TEST(Send, ByteSliceWithAPoolAndSharedChunksKeepEveryByteInOrder) {
  const auto data = counting(150'000);
  SendChunkPool pool;
  Send pooled(1'000'000);
  ByteSlice source(data, &pool);
  // Within the limit only, across several blocks.
  EXPECT_EQ(pooled.write(source, 100'000), (WriteOutcome{100'000, 0}));
  EXPECT_EQ(pooled.write(source, 100'000), (WriteOutcome{50'000, 1}));
  EXPECT_EQ(held(pooled), data);

  // A shared chunk is kept by reference: the buffer holds the caller's storage.
  const Bytes shared = Bytes::from_vector(counting(5'000));
  Send send(1'000'000);
  SharedChunk chunk(shared);
  EXPECT_EQ(send.write(chunk, 3'000), (WriteOutcome{3'000, 0}));
  EXPECT_EQ(chunk.rest().data(), shared.data() + 3'000);
  EXPECT_EQ(send.write(chunk, 10'000), (WriteOutcome{2'000, 1}));
  EXPECT_TRUE(chunk.rest().empty());
  EXPECT_EQ(held(send), shared.to_vector());
  EXPECT_EQ(send.pending().segments(), 2u);
}

TEST(Send, StopFinishAndResetStates) {
  Send send(100);
  EXPECT_TRUE(send.try_stop(VarInt::from_u32(7)));
  EXPECT_FALSE(send.try_stop(VarInt::from_u32(8)));
  EXPECT_EQ(send.finish(), std::unexpected(StreamFinishError::stopped(VarInt::from_u32(7))));
  const auto three = counting(3);
  ByteSlice source(three);
  EXPECT_EQ(send.write(source, 10), std::unexpected(StreamWriteError::stopped(VarInt::from_u32(7))));

  Send finished(100);
  EXPECT_TRUE(finished.finish());
  EXPECT_EQ(finished.finish(), std::unexpected(StreamFinishError::closed_stream()));
  EXPECT_EQ(finished.write(source, 10), std::unexpected(StreamWriteError::closed_stream()));
  EXPECT_FALSE(finished.increase_max_data(200));  // credit only matters while writing
  EXPECT_TRUE(finished.reset());
  EXPECT_FALSE(finished.reset());
  EXPECT_FALSE(finished.retransmit({StreamId(0), {0, 1}, true}));  // reset streams re-send nothing
}

// n bytes written and the FIN owed, nothing sent.
Send finished_stream(std::size_t n) {
  Send send(1'000);
  const auto data = counting(n);
  ByteSlice source(data);
  EXPECT_TRUE(send.write(source, 1'000));
  EXPECT_TRUE(send.finish());
  return send;
}

TEST(Send, CompletesWhenFinAndEveryByteAreAcknowledged) {
  Send send = finished_stream(100);
  EXPECT_TRUE(send.is_pending());
  const TransmitRange first = send.pending().poll_transmit(60);
  send.on_frame_written(false);
  const TransmitRange second = send.pending().poll_transmit(200);
  ASSERT_EQ(second.range.end, 100u);
  send.on_frame_written(true);
  EXPECT_FALSE(send.is_pending());
  EXPECT_FALSE(send.ack({StreamId(0), second.range, true}));
  // The first frame was lost: re-sending it is recovery work.
  EXPECT_TRUE(send.retransmit({StreamId(0), first.range, false}));
  EXPECT_TRUE(send.needs_recovery());
  EXPECT_TRUE(send.ack({StreamId(0), first.range, false}));
}

TEST(Send, RewindOwesTheFinAgainAndNeedsRecovery) {
  Send send = finished_stream(10);
  send.pending().poll_transmit(100);
  send.on_frame_written(true);
  EXPECT_FALSE(send.needs_recovery());
  EXPECT_TRUE(send.rewind());
  EXPECT_TRUE(send.fin_owed());
  EXPECT_EQ(send.pending().unsent(), 0u);
  EXPECT_EQ(send.pending().highest_unsent(), 10u);
}

}  // namespace
}  // namespace veltra_proto::connection::streams
