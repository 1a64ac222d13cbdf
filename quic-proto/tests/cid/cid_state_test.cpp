#include <gtest/gtest.h>

#include <vector>

#include "veltra_proto/connection/cid_state/cid_state.hpp"

namespace veltra_proto::connection::cid_state {
namespace {

using namespace std::chrono_literals;

const Instant T0 = Instant(100s);

std::vector<IssuedCid> issued(std::uint64_t first, std::uint64_t count) {
  std::vector<IssuedCid> out;
  for (std::uint64_t s = first; s < first + count; ++s) {
    std::array<std::uint8_t, ResetToken::SIZE> token{};
    out.push_back({s, ConnectionId(std::vector<std::uint8_t>(8, static_cast<std::uint8_t>(s))), ResetToken(token)});
  }
  return out;
}

TEST(CidStateTest, RetirementOfIssuedAndUnissuedSequences) {
  CidState state(8, std::nullopt, T0, 1);
  state.record_issued(issued(1, 3), T0);
  EXPECT_EQ(state.issued(), 4u);
  EXPECT_EQ(state.active_count(), 4u);

  const auto accepted = state.on_cid_retirement(3, 4);  // issued - 1
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(*accepted);  // 3 left, limit 4: a new one may be issued
  EXPECT_EQ(state.active_count(), 3u);
  const auto again = state.on_cid_retirement(3, 3);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);  // 3 left, limit 3

  EXPECT_EQ(state.on_cid_retirement(4, 4),
            std::unexpected(TransportError::PROTOCOL_VIOLATION("RETIRE_CONNECTION_ID for unissued sequence number")));
  CidState no_cids(0, std::nullopt, T0, 1);
  EXPECT_EQ(no_cids.on_cid_retirement(0, 4),
            std::unexpected(TransportError::PROTOCOL_VIOLATION("RETIRE_CONNECTION_ID when CIDs aren't in use")));
}

TEST(CidStateTest, LifetimesAreTrackedPerBatch) {
  CidState state(8, 10s, T0, 2);
  EXPECT_EQ(state.expiry_queue(), (std::deque<CidTimestamp>{{1, T0 + 10s}}));
  state.record_issued(issued(2, 1), T0);  // same instant: joins the batch
  EXPECT_EQ(state.expiry_queue(), (std::deque<CidTimestamp>{{2, T0 + 10s}}));
  state.record_issued(issued(3, 2), T0 + 1s);
  EXPECT_EQ(state.expiry_queue().back(), (CidTimestamp{4, T0 + 11s}));
  EXPECT_EQ(state.next_timeout(), T0 + 10s);

  CidState forever(8, std::nullopt, T0, 2);
  EXPECT_EQ(forever.next_timeout(), std::nullopt);
  CidState overflowing(8, Duration::max(), T0, 2);  // the expiry cannot be represented
  EXPECT_EQ(overflowing.next_timeout(), std::nullopt);
}

TEST(CidStateTest, ExpiryAdvancesRetirePriorToOnlyOnceThePeerHonouredTheLastRequest) {
  CidState state(8, 10s, T0, 2);                 // 0 and 1 expire at T0 + 10 s
  state.record_issued(issued(2, 2), T0 + 5s);    // 2 and 3 at T0 + 15 s
  state.record_issued(issued(4, 1), T0 + 8s);    // 4 at T0 + 18 s

  // First expiry: ask the peer to retire 0 and 1; it still holds them, so push a new one.
  EXPECT_TRUE(state.on_cid_timeout());
  EXPECT_EQ(state.retire_prior_to(), 2u);
  EXPECT_EQ(state.retired_below(), 0u);

  // The peer has not retired 0 yet: the next batch expires without advancing anything.
  EXPECT_FALSE(state.on_cid_timeout());
  EXPECT_EQ(state.retire_prior_to(), 2u);
  EXPECT_EQ(state.expiry_queue().size(), 1u);

  ASSERT_TRUE(state.on_cid_retirement(0, 8));
  ASSERT_TRUE(state.on_cid_retirement(1, 8));
  // Honoured: the last batch moves Retire Prior To to 5 (2 to 4 still held).
  EXPECT_TRUE(state.on_cid_timeout());
  EXPECT_EQ(state.retired_below(), 2u);
  EXPECT_EQ(state.retire_prior_to(), 5u);
  EXPECT_EQ(state.next_timeout(), std::nullopt);
}

TEST(CidStateTest, APeerThatKeepsRetiringCannotGrowTheExpiryQueue) {
  CidState state(8, 60s, T0, 1);
  for (std::uint64_t s = 1; s < 1000; ++s) {
    ASSERT_TRUE(state.on_cid_retirement(s - 1, 2));
    state.record_issued(issued(s, 1), T0 + std::chrono::milliseconds(s));
  }
  EXPECT_EQ(state.expiry_queue().size(), CidState::MAX_EXPIRY_BATCHES);
  EXPECT_EQ(state.expiry_queue().back().sequence, 999u);  // the newest batch is still covered
  EXPECT_EQ(state.active_count(), 1u);
}

}  // namespace
}  // namespace veltra_proto::connection::cid_state
