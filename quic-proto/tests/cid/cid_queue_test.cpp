#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "veltra_proto/cid_queue/cid_queue.hpp"

namespace veltra_proto {
namespace {

using Retired = std::vector<std::uint64_t>;

ConnectionId cid(std::uint8_t n) { return ConnectionId(std::vector<std::uint8_t>(8, n)); }

frame::NewConnectionId new_cid(std::uint64_t sequence, std::uint64_t retire_prior_to = 0) {
  frame::ResetTokenBytes token{};
  token.fill(static_cast<std::uint8_t>(sequence));
  return {sequence, retire_prior_to, cid(static_cast<std::uint8_t>(sequence)), token};
}

ResetToken token_of(std::uint64_t sequence) { return ResetToken(new_cid(sequence).reset_token); }

// What an accepted frame asked to retire; a refusal fails the test.
Retired retired_by(CidQueue& queue, const frame::NewConnectionId& frame) {
  auto inserted = queue.insert(frame);
  EXPECT_TRUE(inserted) << frame.sequence;
  return inserted ? inserted->retired : Retired{};
}

TEST(CidQueueTest, AtMostFiveUnretiredIdentifiersAfterTheFramesRetirements) {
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

TEST(CidQueueTest, RetirePriorToRetiresOnlyWhatLiesBelowIt) {
  CidQueue queue(cid(0));
  EXPECT_EQ(retired_by(queue, new_cid(1)), Retired{});
  EXPECT_EQ(retired_by(queue, new_cid(3)), Retired{});
  // Retire 0 and 1; 2 has not arrived and stays the peer's, so the lowest held, 3, is used.
  const auto result = queue.insert(new_cid(4, 2));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->retired, (Retired{0, 1}));
  EXPECT_EQ(result->new_active_token, token_of(3));
  EXPECT_EQ(queue.active(), cid(3));
  EXPECT_EQ(queue.active_seq(), 3u);
  // 2 arrives late and is kept; 1 again is a repeat.
  EXPECT_EQ(retired_by(queue, new_cid(2)), Retired{});
  EXPECT_EQ(queue.insert(new_cid(1)), std::unexpected(InsertError::Retired));
  // Unretired now: 2, 3 and 4; 5 and 6 fit, 7 does not.
  EXPECT_EQ(retired_by(queue, new_cid(6)), Retired{});
  EXPECT_EQ(retired_by(queue, new_cid(5)), Retired{});
  EXPECT_EQ(queue.insert(new_cid(7)), std::unexpected(InsertError::ExceedsLimit));
  EXPECT_EQ(queue.active(), cid(3));
}

TEST(CidQueueTest, RetiringFarAheadRetiresTheHeldAndAFewNotYetArrivedThenLateOnesOnArrival) {
  CidQueue queue(cid(0));
  for (std::uint64_t s = 1; s <= 4; ++s) ASSERT_TRUE(queue.insert(new_cid(s)));
  const auto result = queue.insert(new_cid(20, 18));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->retired, (Retired{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(result->new_active_token, token_of(20));
  EXPECT_EQ(queue.active(), cid(20));
  EXPECT_EQ(queue.next(), std::nullopt);  // nothing else is held
  // Below Retire Prior To: retired as it arrives, once; at or above it: kept.
  EXPECT_EQ(retired_by(queue, new_cid(12)), Retired{12});
  EXPECT_EQ(queue.insert(new_cid(12)), std::unexpected(InsertError::Retired));
  EXPECT_EQ(queue.insert(new_cid(7)), std::unexpected(InsertError::Retired));
  EXPECT_EQ(retired_by(queue, new_cid(19)), Retired{});
  const auto switched = queue.next();
  ASSERT_TRUE(switched);
  EXPECT_EQ(switched->second, (Range{20, 21}));
  EXPECT_EQ(queue.active(), cid(19));
}

// Some peers issue their identifiers in descending order. Either way only the identifier in
// use is retired when the next one is taken, each sequence number once, and every spare
// one is used in turn.
TEST(CidQueueTest, IdentifiersInEitherOrderAreUsedInTurnAndRetiredOnce) {
  for (const std::vector<std::uint64_t>& order : {std::vector<std::uint64_t>{1, 2, 3, 4}, {4, 3, 2, 1}}) {
    SCOPED_TRACE(::testing::PrintToString(order));
    CidQueue queue(cid(0));
    EXPECT_EQ(queue.next(), std::nullopt);  // only the one in use: nothing changes
    std::vector<std::uint64_t> retired;
    for (std::uint64_t sequence : order) {
      auto inserted = retired_by(queue, new_cid(sequence));
      retired.insert(retired.end(), inserted.begin(), inserted.end());
      // Repeated frames change nothing.
      EXPECT_EQ(queue.insert(new_cid(sequence)), std::unexpected(InsertError::Retired));
      // A server leaves sequence 0 as soon as another identifier arrives.
      if (queue.active_seq() == 0) {
        const auto switched = queue.next();
        ASSERT_TRUE(switched);
        EXPECT_EQ(switched->second, (Range{0, 1}));
        EXPECT_EQ(switched->first, token_of(queue.active_seq()));
        retired.push_back(0);
      }
    }
    EXPECT_EQ(retired, Retired{0});
    std::set<std::uint64_t> used = {queue.active_seq()};
    while (const auto switched = queue.next()) {
      ASSERT_EQ(switched->second.length(), 1u);
      retired.push_back(switched->second.start);
      EXPECT_EQ(switched->first, token_of(queue.active_seq()));
      used.insert(queue.active_seq());
    }
    EXPECT_EQ(used, (std::set<std::uint64_t>{1, 2, 3, 4}));
    EXPECT_EQ(std::set<std::uint64_t>(retired.begin(), retired.end()).size(), retired.size()) << "retired twice";
    EXPECT_EQ(retired.size(), 4u);  // 0 and the three left behind; the last stays in use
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
