#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <set>
#include <vector>

#include "veltra_proto/connection/spaces/pending_acks.hpp"

namespace veltra_proto::connection::spaces {
// Named, not anonymous, so the file's helpers cannot meet another file's in one unity batch.
namespace pending_acks_test {

using namespace std::chrono_literals;

const Instant T0 = Instant(100s);

// The receive path in small: the duplicate window and the acknowledgement state together.
struct Receiver {
  DuplicateWindow dedup;
  PendingAcks acks;

  // Result of packet_received: whether the max-ACK-delay timer must be armed.
  bool receive(std::uint64_t number, bool ack_eliciting = true, Instant now = T0) {
    dedup.insert(number);
    acks.add_received(number, now);
    return acks.packet_received(now, number, ack_eliciting, dedup);
  }
};

std::vector<Range> ranges_of(const PendingAcks& acks) { return {acks.ranges().begin(), acks.ranges().end()}; }

TEST(DuplicateWindowTest, ReportsRepeatsAndNumbersTooOldToTell) {
  DuplicateWindow w;
  struct Step {
    std::uint64_t number;
    bool duplicate;
  };
  const std::vector<Step> steps = {
      {0, false}, {0, true},   {5, false},  {3, false}, {3, true},  {5, true},   {4, false},
      {200, false}, {72, false}, {71, true},  // 128 below 200 is the oldest the window knows
      {70, true}, {199, false}, {199, true}, {1000, false}, {999, false}, {872, false}, {871, true},
  };
  for (const auto& step : steps) EXPECT_EQ(w.insert(step.number), step.duplicate) << step.number;
}

TEST(DuplicateWindowTest, SmallestMissingLooksOnlyInsideTheWindow) {
  DuplicateWindow w;
  EXPECT_EQ(w.smallest_missing({0, 10}), std::nullopt);
  for (std::uint64_t n : {0, 1, 2, 4, 6}) w.insert(n);
  EXPECT_EQ(w.smallest_missing({0, 10}), 3u);
  EXPECT_EQ(w.smallest_missing({4, 6}), 5u);
  EXPECT_EQ(w.smallest_missing({0, 3}), std::nullopt);
  EXPECT_EQ(w.smallest_missing({7, 20}), std::nullopt);  // above the last inserted
  w.insert(300);
  EXPECT_EQ(w.smallest_missing({0, 300}), 172u);  // 128 below 300 is the oldest the window holds
}

TEST(PendingAcksTest, ThresholdOneArmsTheTimerThenAcknowledgesTheSecondPacket) {
  Receiver r;
  EXPECT_TRUE(r.receive(0));
  EXPECT_FALSE(r.acks.ack_now());
  EXPECT_EQ(r.acks.first_eliciting_since_ack(), T0);
  EXPECT_FALSE(r.receive(1, true, T0 + 1ms));
  EXPECT_TRUE(r.acks.ack_due());
  EXPECT_EQ(r.acks.first_eliciting_since_ack(), T0);

  r.acks.on_acks_written();
  EXPECT_FALSE(r.acks.ack_now());
  EXPECT_EQ(r.acks.eliciting_since_ack(), 0u);
  EXPECT_EQ(r.acks.first_eliciting_since_ack(), std::nullopt);
  EXPECT_EQ(r.acks.largest_acked(), 1u);
  EXPECT_TRUE(r.receive(2));  // a new cycle arms the timer again
}

TEST(PendingAcksTest, MoreThanTenNonElicitingPacketsForceAnAck) {
  for (int count : {10, 11}) {
    Receiver r;
    for (int i = 0; i < count; ++i) EXPECT_FALSE(r.receive(static_cast<std::uint64_t>(i), false));
    r.acks.check_non_eliciting_run();
    EXPECT_EQ(r.acks.ack_due(), count == 11) << count;
  }
}

TEST(PendingAcksTest, ReorderingRules) {
  struct Case {
    const char* name;
    std::uint64_t reordering_threshold;
    std::vector<std::uint64_t> arrivals;  // all ack-eliciting; the last decides
    bool acked_before_last;               // ACKs were written just before the last arrival
    bool ack_now;
  };
  const std::vector<Case> cases = {
      {"in order", 1, {0, 1}, true, false},
      {"older than the largest", 1, {0, 2, 1}, true, true},
      {"gap before the new packet", 1, {0, 1, 3}, true, true},
      {"threshold 0 ignores an older packet", 0, {0, 2, 1}, true, false},
      {"threshold 0 ignores a gap", 0, {0, 1, 3}, true, false},
      // Threshold 3 with 5 acknowledged: the peer already knows of anything up to 3; the
      // missing 6 becomes declarable once the largest is 9.
      {"threshold 3, missing 6, largest 8", 3, {0, 1, 2, 3, 4, 5, 7, 8}, false, false},
      {"threshold 3, missing 6, largest 9", 3, {0, 1, 2, 3, 4, 5, 7, 8, 9}, false, true},
      {"threshold 3, nothing missing", 3, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, false, false},
  };
  for (const auto& c : cases) {
    Receiver r;
    r.acks.set_reordering_threshold(c.reordering_threshold);
    r.acks.set_ack_eliciting_threshold(100);
    const bool threshold_case = c.reordering_threshold > 1;
    for (std::size_t i = 0; i + 1 < c.arrivals.size(); ++i) {
      r.receive(c.arrivals[i]);
      if (threshold_case && c.arrivals[i] == 5) r.acks.on_acks_written();  // largest acknowledged 5
    }
    if (c.acked_before_last) r.acks.on_acks_written();
    r.receive(c.arrivals.back());
    EXPECT_EQ(r.acks.ack_now(), c.ack_now) << c.name;
  }
}

TEST(PendingAcksTest, ThresholdAboveOneNeedsAnAcknowledgedLargestAtLeastTheThreshold) {
  Receiver r;
  r.acks.set_reordering_threshold(3);
  r.acks.set_ack_eliciting_threshold(100);
  r.receive(0);
  r.receive(1);
  r.acks.on_acks_written();  // largest acknowledged 1 < 3
  r.receive(5);
  EXPECT_FALSE(r.acks.ack_now());
}

TEST(PendingAcksTest, AnAckAlreadyDueDoesNotArmTheTimer) {
  Receiver r;
  r.acks.add_received(7, T0);
  r.acks.set_immediate_ack_required();
  EXPECT_FALSE(r.acks.packet_received(T0, 7, true, r.dedup));
  EXPECT_EQ(r.acks.first_eliciting_since_ack(), std::nullopt);
}

TEST(PendingAcksTest, RangesMergeAndKeepTheHighest64) {
  PendingAcks acks;
  for (std::uint64_t n : {5, 3, 4, 10, 9}) acks.add_received(n, T0);
  EXPECT_EQ(ranges_of(acks), (std::vector<Range>{{3, 6}, {9, 11}}));

  PendingAcks many;
  for (std::uint64_t i = 0; i < 64; ++i) many.add_received(2 * i, T0);
  EXPECT_EQ(many.ranges().size(), 64u);
  many.add_received(128, T0);
  EXPECT_EQ(many.ranges().size(), 64u);
  EXPECT_EQ(many.ranges()[0], (Range{2, 3}));  // 0 was dropped
  many.add_received(0, T0);                    // below everything kept: a new lowest range...
  EXPECT_EQ(many.ranges().size(), 64u);        // ...that is dropped again at once
  EXPECT_EQ(many.ranges()[0], (Range{2, 3}));
  many.add_received(3, T0);  // joins [2, 3) and [4, 5): one range fewer
  EXPECT_EQ(many.ranges().size(), 63u);
  EXPECT_EQ(many.ranges()[0], (Range{2, 5}));
}

// Random arrivals against a model: a plain set of numbers that drops its lowest run
// whenever it holds more than 64 runs.
TEST(PendingAcksTest, RangesMatchAModelUnderRandomArrivals) {
  std::mt19937_64 rng(7);
  PendingAcks acks;
  std::set<std::uint64_t> model;
  auto model_ranges = [&] {
    std::vector<Range> out;
    for (std::uint64_t n : model) {
      if (!out.empty() && out.back().end == n) {
        ++out.back().end;
      } else {
        out.push_back({n, n + 1});
      }
    }
    return out;
  };
  for (int i = 0; i < 5000; ++i) {
    const std::uint64_t n = rng() % 600 + static_cast<std::uint64_t>(i) / 10;
    acks.add_received(n, T0);
    model.insert(n);
    auto ranges = model_ranges();
    if (ranges.size() > 64) {
      for (auto v = ranges[0].start; v < ranges[0].end; ++v) model.erase(v);
      ranges.erase(ranges.begin());
    }
    ASSERT_EQ(ranges_of(acks), ranges) << i;
  }
}

TEST(PendingAcksTest, ForgetThroughDelayAndTimerExpiry) {
  PendingAcks acks;
  for (std::uint64_t n : {1, 2, 3, 7, 8}) acks.add_received(n, T0);
  acks.add_received(4, T0 + 5ms);  // not the largest: the arrival time stays
  EXPECT_EQ(acks.delay_since_largest(T0 + 10ms), 10ms);
  EXPECT_EQ(PendingAcks().delay_since_largest(T0), Duration::zero());

  acks.forget_through(3);
  EXPECT_EQ(ranges_of(acks), (std::vector<Range>{{4, 5}, {7, 9}}));
  acks.forget_through(8);
  EXPECT_TRUE(acks.ranges().empty());

  Receiver r;
  r.receive(0, false);
  r.acks.on_ack_delay_expiry();
  EXPECT_FALSE(r.acks.ack_now());  // nothing ack-eliciting waits
  r.receive(1);
  r.acks.on_ack_delay_expiry();
  EXPECT_TRUE(r.acks.ack_due());
}

}  // namespace pending_acks_test
}  // namespace veltra_proto::connection::spaces
