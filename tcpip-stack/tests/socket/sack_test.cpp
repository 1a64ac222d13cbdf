/*
 * Checks how a sender-side scoreboard records the ranges a peer has selectively acknowledged. Each
 * test feeds `update` a cumulative ACK, an upper limit and a set of blocks, then queries the
 * result. Blocks go in as absolute sequence numbers, while `range` and `last_end` give offsets
 * from `base()`, so expected values depend on the ACKs applied before.
 */
#include "brastack/socket/tcp/sack.hpp"

#include <gtest/gtest.h>

namespace brastack::socket::tcp::sack {
namespace sack_test {

// Slots past the list keep their value-initialized state. The index is unchecked, so the list must
// fit in `SackRanges`.
wire::tcp::SackRanges blocks(std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> list) {
  wire::tcp::SackRanges ranges{};
  std::size_t i = 0;
  for (const auto& block : list) ranges[i++] = block;
  return ranges;
}

const SeqNumber ACK(1000);
const SeqNumber LIMIT(5000);

TEST(Scoreboard, BlocksThatCannotBeHeldAreIgnored) {
  struct Case {
    const char* name;
    std::pair<std::uint32_t, std::uint32_t> block;
  };
  const Case cases[] = {
      {"ends at the ACK", {900, 1000}},   {"ends before the ACK", {500, 600}},
      {"beyond the limit", {4000, 5001}}, {"right not after left", {2000, 2000}},
      {"reversed", {2100, 2000}},
  };
  for (const Case& c : cases) {
    // A fresh board per case keeps one accepted block from affecting the next count.
    Scoreboard board;
    board.update(ACK, LIMIT, blocks({c.block}));
    EXPECT_EQ(board.range_count(), 0u) << c.name;
  }
}

TEST(Scoreboard, MergesRepeatedAndTouchingBlocks) {
  Scoreboard board;
  board.update(ACK, LIMIT, blocks({{2000, 2100}, {2000, 2100}, {2100, 2200}}));
  ASSERT_EQ(board.range_count(), 1u);
  EXPECT_EQ(board.range(0), (std::pair<std::uint64_t, std::uint64_t>{1000, 1200}));
  EXPECT_EQ(board.next_unsacked(SeqNumber(2050)), SeqNumber(2200));
  EXPECT_EQ(board.next_unsacked(SeqNumber(1500)), SeqNumber(1500));
  // From 1900 only the 100 bytes before the range at 2000 are unsacked; inside the range nothing
  // is, and past it the full 1460 fits.
  EXPECT_EQ(board.payload_limit(SeqNumber(1900), 1460), 100u);
  EXPECT_EQ(board.payload_limit(SeqNumber(2000), 1460), 0u);
  EXPECT_EQ(board.payload_limit(SeqNumber(2300), 1460), 1460u);
}

TEST(Scoreboard, AcksTrimAndRemoveRangesAndOldAcksChangeNothing) {
  Scoreboard board;
  board.update(ACK, LIMIT, blocks({{2000, 2100}, {3000, 3100}}));
  // 2050 falls inside the first range, which is trimmed to 2050-2100 and still counts.
  board.update(SeqNumber(2050), LIMIT, {});
  ASSERT_EQ(board.range_count(), 2u);
  EXPECT_EQ(board.next_unsacked(SeqNumber(2050)), SeqNumber(2100));
  board.update(SeqNumber(2040), LIMIT, blocks({{4000, 4100}}));  // reordered, older ACK
  EXPECT_EQ(board.range_count(), 2u);
  EXPECT_EQ(board.base(), SeqNumber(2050));
  board.update(SeqNumber(3100), LIMIT, {});
  EXPECT_EQ(board.range_count(), 0u);
  // An empty board restarts its offsets at the current ACK.
  board.update(SeqNumber(3100), LIMIT, blocks({{3200, 3300}}));
  EXPECT_EQ(board.range(0), (std::pair<std::uint64_t, std::uint64_t>{100, 200}));
}

TEST(Scoreboard, ThirtyTwoRangesEvictTheHighest) {
  Scoreboard board;
  // The last block ends at 5150, past `LIMIT`, so a higher limit is needed for all 32 to be
  // accepted.
  const SeqNumber limit(100000);
  for (std::uint32_t i = 0; i < 32; ++i) board.update(ACK, limit, blocks({{2000 + 100 * i, 2050 + 100 * i}}));
  ASSERT_EQ(board.range_count(), 32u);
  board.update(ACK, limit, blocks({{9000, 9050}}));  // beyond all of them: dropped
  EXPECT_EQ(*board.last_end(), 4150u);
  board.update(ACK, limit, blocks({{1500, 1550}}));  // between: the highest goes
  EXPECT_EQ(board.range_count(), 32u);
  EXPECT_EQ(board.range(0), (std::pair<std::uint64_t, std::uint64_t>{500, 550}));
  // The evicted range was 5100-5150; the next one down ends at 5050, offset 4050 from the ACK of
  // 1000.
  EXPECT_EQ(*board.last_end(), 4050u);
}

}  // namespace sack_test
}  // namespace brastack::socket::tcp::sack
