#include <gtest/gtest.h>

#include <vector>

#include "veltra_proto/range_set/array_range_set.hpp"
#include "veltra_proto/range_set/btree_range_set.hpp"

namespace veltra_proto {
namespace {

std::vector<Range> ranges_of(const ArrayRangeSet& set) { return {set.begin(), set.end()}; }
std::vector<Range> ranges_of(const RangeSet& set) {
  std::vector<Range> out;
  for (auto [start, end] : set) out.push_back({start, end});
  return out;
}

// A plain bitmap as the reference both set forms must agree with.
struct Model {
  std::vector<bool> bits = std::vector<bool>(64, false);
  bool set(Range r, bool value) {
    bool changed = false;
    for (auto i = r.start; i < r.end; ++i) {
      changed |= bits[i] != value;
      bits[i] = value;
    }
    return changed;
  }
  std::vector<Range> ranges() const {
    std::vector<Range> out;
    for (std::uint64_t i = 0; i < bits.size(); ++i) {
      if (!bits[i]) continue;
      if (!out.empty() && out.back().end == i) ++out.back().end;
      else out.push_back({i, i + 1});
    }
    return out;
  }
};

TEST(ArrayRangeSet, MergesTouchingRangesAndSplitsOnRemoval) {
  ArrayRangeSet set;
  EXPECT_TRUE(set.insert({1, 5}));
  EXPECT_TRUE(set.insert({5, 7}));
  EXPECT_EQ(ranges_of(set), (std::vector<Range>{{1, 7}}));
  EXPECT_FALSE(set.insert({2, 4}));
  EXPECT_FALSE(set.insert({4, 4}));
  EXPECT_TRUE(set.remove({3, 4}));
  EXPECT_EQ(ranges_of(set), (std::vector<Range>{{1, 3}, {4, 7}}));
  EXPECT_FALSE(set.remove({3, 4}));
  EXPECT_EQ(debug_string(set), "ArrayRangeSet([1..3, 4..7])");
}

TEST(ArrayRangeSet, ThirdRangeMovesToTheHeapKeepingOrder) {
  ArrayRangeSet set;
  set.insert({10, 12});
  set.insert({1, 2});
  EXPECT_FALSE(set.spilled());
  set.insert({5, 6});
  EXPECT_TRUE(set.spilled());
  EXPECT_EQ(ranges_of(set), (std::vector<Range>{{1, 2}, {5, 6}, {10, 12}}));
  set.insert({0, 20});
  EXPECT_EQ(ranges_of(set), (std::vector<Range>{{0, 20}}));
  EXPECT_TRUE(set.spilled());
}

TEST(RangeSets, AgreeWithABitmapOverASeededSequence) {
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  auto next = [&state](std::uint64_t bound) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state % bound;
  };
  Model model;
  ArrayRangeSet array;
  RangeSet tree;
  for (int step = 0; step < 4000; ++step) {
    std::uint64_t a = next(64), b = next(64);
    Range r{std::min(a, b), std::max(a, b) + next(2)};
    r.end = std::min<std::uint64_t>(r.end, 64);
    bool add = next(3) != 0;
    if (add) {
      Model before = model;
      bool changed = model.set(r, true);
      ASSERT_EQ(array.insert(r), changed) << step;
      if (next(2) == 0) {
        ASSERT_EQ(tree.insert(r), changed) << step;
      } else {
        // replace() yields exactly the parts of r that were present before.
        std::vector<Range> overlaps;
        {
          auto replace = tree.replace(r);
          while (auto part = replace.next()) overlaps.push_back(*part);
        }
        Model present;
        for (auto i = r.start; i < r.end; ++i) present.bits[i] = before.bits[i];
        ASSERT_EQ(overlaps, present.ranges()) << step;
      }
    } else {
      ASSERT_EQ(array.remove(r), model.set(r, false)) << step;
      tree.clear();
      for (Range x : model.ranges()) tree.insert(x);
    }
    ASSERT_EQ(ranges_of(array), model.ranges()) << step;
    ASSERT_EQ(ranges_of(tree), model.ranges()) << step;
  }
}

TEST(RangeSet, ReplaceYieldsPresentPartsAndFinishesWhenDroppedEarly) {
  RangeSet set;
  set.insert({0, 3});
  set.insert({5, 6});
  {
    auto replace = set.replace({2, 10});
    EXPECT_EQ(replace.next(), (Range{2, 3}));
    EXPECT_EQ(replace.next(), (Range{5, 6}));
    EXPECT_EQ(replace.next(), std::nullopt);
  }
  EXPECT_EQ(ranges_of(set), (std::vector<Range>{{0, 10}}));

  RangeSet early;
  early.insert({0, 3});
  early.insert({5, 6});
  early.insert({8, 9});
  early.insert({12, 14});
  {
    auto replace = early.replace({1, 12});
    EXPECT_EQ(replace.next(), (Range{1, 3}));
  }
  EXPECT_EQ(ranges_of(early), (std::vector<Range>{{0, 14}}));
  EXPECT_FALSE(early.insert({3, 4}));
  EXPECT_TRUE(early.contains(13));
  EXPECT_FALSE(early.contains(14));
  EXPECT_EQ(early.pop_min(), (Range{0, 14}));
  EXPECT_EQ(early.pop_min(), std::nullopt);
}

}  // namespace
}  // namespace veltra_proto
