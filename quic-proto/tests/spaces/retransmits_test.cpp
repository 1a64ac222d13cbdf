/*
 * Checks how owed retransmissions are collected, merged and tested for emptiness, and how a seeded
 * hash behaves. Crypto frames built with distinct offsets let the tests read queue order back as a
 * plain list of numbers. The merge test folds one record of lost frames into another, while later
 * tests ask whether a record still owes anything, both directly and through a wrapper that starts
 * out without one. The hash test stands apart and needs no queue or record.
 */
#include <gtest/gtest.h>

#include <vector>

#include "veltra_proto/connection/spaces/retransmits.hpp"
#include "veltra_proto/seeded_hash.hpp"

namespace veltra_proto::connection::spaces {
namespace {

// The payload is four copies of the fill byte, so a frame at offset 0 ends where one at offset 4
// begins.
frame::Crypto crypto_frame(std::uint64_t offset, std::uint8_t fill) {
  return {offset, platform::Bytes::copy_from(std::vector<std::uint8_t>(4, fill))};
}

std::vector<std::uint64_t> offsets(const CryptoQueue& queue) {
  std::vector<std::uint64_t> out;
  for (const auto& frame : queue.to_vector()) out.push_back(frame.offset);
  return out;
}

TEST(RetransmitsTest, MergePutsTheOthersCryptoFramesInFrontAndExtendsListsInOrder) {
  Retransmits mine;
  mine.crypto.push_back(crypto_frame(300, 3));  // C
  mine.reset_stream.push_back({StreamId(4), VarInt::constant(1)});
  mine.retire_connection_ids = {7};
  mine.max_stream_data.insert(StreamId(8));

  Retransmits lost;
  lost.crypto.push_back(crypto_frame(100, 1));  // A
  lost.crypto.push_back(crypto_frame(200, 2));  // B
  lost.max_data = true;
  lost.max_stream_id[static_cast<int>(Dir::Uni)] = true;
  lost.reset_stream.push_back({StreamId(12), VarInt::constant(2)});
  lost.retire_connection_ids = {9, 10};
  lost.max_stream_data = {StreamId(8), StreamId(16)};
  lost.handshake_done = true;

  // The merged-in frames go ahead of the existing one: 100 and 200 are read back before 300,
  // although 300 was queued first. The other lists append instead, giving 7, 9, 10.
  mine |= std::move(lost);

  EXPECT_EQ(offsets(mine.crypto), (std::vector<std::uint64_t>{100, 200, 300}));
  EXPECT_EQ(mine.crypto.front().offset, 100u);
  EXPECT_TRUE(mine.max_data);
  EXPECT_FALSE(mine.max_stream_id[static_cast<int>(Dir::Bi)]);
  EXPECT_TRUE(mine.max_stream_id[static_cast<int>(Dir::Uni)]);
  ASSERT_EQ(mine.reset_stream.size(), 2u);
  EXPECT_EQ(mine.reset_stream[0].first, StreamId(4));
  EXPECT_EQ(mine.reset_stream[1].first, StreamId(12));
  EXPECT_EQ(mine.retire_connection_ids, (std::vector<std::uint64_t>{7, 9, 10}));
  // Stream 8 was in both sets and is kept once.
  EXPECT_EQ(mine.max_stream_data, (StreamIdSet{StreamId(8), StreamId(16)}));
  EXPECT_TRUE(mine.handshake_done);
  EXPECT_FALSE(mine.ack_frequency);
}

TEST(RetransmitsTest, CryptoQueueTakesFromTheFrontAndPutsRestsBack) {
  CryptoQueue queue;
  queue.push_back(crypto_frame(0, 1));
  queue.push_back(crypto_frame(4, 2));
  frame::Crypto first = queue.pop_front();
  EXPECT_EQ(first.offset, 0u);
  queue.push_front(crypto_frame(2, 1));  // the unsent rest of the first frame
  EXPECT_EQ(offsets(queue), (std::vector<std::uint64_t>{2, 4}));
}

TEST(RetransmitsTest, EmptyOnlyWhenNothingIsOwedAndNoStreamCanSendCredit) {
  const auto no_credit = [](StreamId) { return false; };
  const auto credit = [](StreamId) { return true; };
  Retransmits r;
  EXPECT_TRUE(r.is_empty(credit));
  r.max_stream_data.insert(StreamId(4));
  // A stream listed for new credit counts as owed work only if the predicate accepts it, so the
  // same record is empty here and not empty on the next line.
  EXPECT_TRUE(r.is_empty(no_credit));
  EXPECT_FALSE(r.is_empty(credit));

  const std::vector<void (*)(Retransmits&)> setters = {
      [](Retransmits& x) { x.max_data = true; },
      [](Retransmits& x) { x.max_stream_id[1] = true; },
      [](Retransmits& x) { x.reset_stream.push_back({StreamId(0), VarInt()}); },
      [](Retransmits& x) { x.stop_sending.push_back({StreamId(0), VarInt()}); },
      [](Retransmits& x) { x.crypto.push_back({}); },
      [](Retransmits& x) { x.retire_connection_ids.push_back(1); },
      [](Retransmits& x) { x.ack_frequency = true; },
      [](Retransmits& x) { x.handshake_done = true; },
      [](Retransmits& x) { x.tokens_to_send.push_back({}); },
  };
  // Each setter gets a fresh record, and the predicate refuses every stream, so the one field just
  // set must be what makes it non-empty.
  for (std::size_t i = 0; i < setters.size(); ++i) {
    Retransmits x;
    setters[i](x);
    EXPECT_FALSE(x.is_empty(no_credit)) << i;
  }
}

TEST(RetransmitsTest, ThinRecordExistsOnlyOnceSomethingWasRecorded) {
  ThinRetransmits thin;
  EXPECT_FALSE(thin.has_value());
  EXPECT_TRUE(thin.is_empty([](StreamId) { return true; }));
  thin.ensure().max_data = true;
  EXPECT_TRUE(thin.has_value());
  EXPECT_FALSE(thin.is_empty([](StreamId) { return false; }));
  // Taking hands the record to the caller and leaves the wrapper as it was before the first
  // ensure.
  auto taken = thin.take();
  ASSERT_NE(taken, nullptr);
  EXPECT_TRUE(taken->max_data);
  EXPECT_FALSE(thin.has_value());
}

// The key and message bytes are read as little-endian words, so bytes 00 to 07 become
// 0x0706050403020100.
TEST(SeededHashTest, SipHashMatchesTheReferenceVectorAndKeysChangeTheHash) {
  // SipHash-2-4 reference: key 00..0f, message 00..07.
  EXPECT_EQ((seeded_hash_detail::siphash_word<2, 4>(0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull,
                                                     0x0706050403020100ull)),
            0x93f5f5799a932462ull);
  const SeededHash a(1, 2);
  const SeededHash b(1, 3);
  int differ = 0;
  for (std::uint64_t v = 0; v < 64; ++v) differ += a(v) != b(v);
  EXPECT_EQ(differ, 64);
  // A stream id must hash like its raw number, and two default-made hashers must agree.
  EXPECT_EQ(SeededHash()(StreamId(42)), SeededHash()(std::uint64_t{42}));
}

}  // namespace
}  // namespace veltra_proto::connection::spaces
