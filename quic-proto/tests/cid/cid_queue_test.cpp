#include <gtest/gtest.h>

#include <vector>

#include "veltra_proto/cid_queue/cid_queue.hpp"

namespace veltra_proto {
namespace {

ConnectionId cid(std::uint8_t n) { return ConnectionId(std::vector<std::uint8_t>(8, n)); }

frame::NewConnectionId new_cid(std::uint64_t sequence, std::uint64_t retire_prior_to = 0) {
  frame::ResetTokenBytes token{};
  token.fill(static_cast<std::uint8_t>(sequence));
  return {sequence, retire_prior_to, cid(static_cast<std::uint8_t>(sequence)), token};
}

ResetToken token_of(std::uint64_t sequence) { return ResetToken(new_cid(sequence).reset_token); }

TEST(CidQueueTest, TheWindowHoldsFiveIdentifiers) {
  struct Case {
    std::uint64_t sequence;
    std::uint64_t retire_prior_to;
    bool accepted;
  };
  for (const auto& c : {Case{4, 0, true}, Case{5, 0, false}, Case{6, 2, true}, Case{7, 2, false}, Case{1, 0, true}}) {
    CidQueue queue(cid(0));
    const auto result = queue.insert(new_cid(c.sequence, c.retire_prior_to));
    EXPECT_EQ(result.has_value(), c.accepted) << c.sequence;
    if (!result) {
      EXPECT_EQ(result.error(), InsertError::ExceedsLimit);
    }
  }
  EXPECT_EQ(debug_name(InsertError::Retired), "Retired");
  EXPECT_EQ(debug_name(InsertError::ExceedsLimit), "ExceedsLimit");
}

TEST(CidQueueTest, RetirePriorToMovesToTheFirstHeldIdentifier) {
  CidQueue queue(cid(0));
  ASSERT_EQ(queue.insert(new_cid(1)), std::nullopt);
  ASSERT_EQ(queue.insert(new_cid(3)), std::nullopt);
  // Retire 0 and 1: 2 is not held, so 3 becomes active.
  const auto result = queue.insert(new_cid(4, 2));
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->first, (Range{0, 3}));
  EXPECT_EQ((*result)->second, token_of(3));
  EXPECT_EQ(queue.active(), cid(3));
  EXPECT_EQ(queue.active_seq(), 3u);
  // Anything below the new offset is refused as retired.
  EXPECT_EQ(queue.insert(new_cid(2)), std::unexpected(InsertError::Retired));
  EXPECT_EQ(queue.insert(new_cid(1)), std::unexpected(InsertError::Retired));
  // The window now runs from 3: 7 fits, 8 does not.
  EXPECT_TRUE(queue.insert(new_cid(7)));
  EXPECT_EQ(queue.insert(new_cid(8)), std::unexpected(InsertError::ExceedsLimit));
}

TEST(CidQueueTest, RetiringMoreThanFiveEmptiesTheRingAndReportsAtMostFive) {
  CidQueue queue(cid(0));
  for (std::uint64_t s = 1; s <= 4; ++s) ASSERT_TRUE(queue.insert(new_cid(s)));
  const auto result = queue.insert(new_cid(20, 18));
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->first, (Range{0, 5}));  // 5 to 19 are not reported
  EXPECT_EQ(queue.active(), cid(20));
  EXPECT_EQ(queue.active_seq(), 20u);
  EXPECT_EQ(queue.next(), std::nullopt);  // nothing else is held
  EXPECT_EQ(queue.insert(new_cid(19)), std::unexpected(InsertError::Retired));
}

TEST(CidQueueTest, NextSwitchesToTheFollowingHeldIdentifier) {
  CidQueue queue(cid(0));
  EXPECT_EQ(queue.next(), std::nullopt);  // only the active one: nothing changes
  EXPECT_EQ(queue.active(), cid(0));
  ASSERT_TRUE(queue.insert(new_cid(2)));
  ASSERT_TRUE(queue.insert(new_cid(4)));
  auto switched = queue.next();
  ASSERT_TRUE(switched);
  EXPECT_EQ(switched->first, token_of(2));
  EXPECT_EQ(switched->second, (Range{0, 2}));
  EXPECT_EQ(queue.active(), cid(2));
  switched = queue.next();
  ASSERT_TRUE(switched);
  EXPECT_EQ(switched->second, (Range{2, 4}));
  EXPECT_EQ(queue.active_seq(), 4u);
  // The ring wraps: 4 sits in slot 4, 5 to 8 in slots 0 to 3.
  for (std::uint64_t s = 5; s <= 8; ++s) ASSERT_TRUE(queue.insert(new_cid(s))) << s;
  EXPECT_EQ(queue.insert(new_cid(9)), std::unexpected(InsertError::ExceedsLimit));
  for (std::uint64_t s = 5; s <= 8; ++s) {
    switched = queue.next();
    ASSERT_TRUE(switched);
    EXPECT_EQ(queue.active(), cid(static_cast<std::uint8_t>(s)));
    EXPECT_EQ(switched->first, token_of(s));
  }
}

TEST(CidQueueTest, ReplacingTheInitialIdentifierKeepsItsPlace) {
  CidQueue queue(cid(0));
  queue.replace_initial(cid(99));
  EXPECT_EQ(queue.active(), cid(99));
  EXPECT_EQ(queue.active_seq(), 0u);
  ASSERT_TRUE(queue.insert(new_cid(1)));
  const auto switched = queue.next();
  ASSERT_TRUE(switched);
  EXPECT_EQ(switched->second, (Range{0, 1}));
}

}  // namespace
}  // namespace veltra_proto
