#pragma once
// A set of unsigned 64-bit values kept as an ordered map from range start to range end,
// for sets with many ranges (stream reassembly, acknowledged send data, lost packets).
// Ranges are disjoint, non-touching and non-empty.

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>

#include "veltra_proto/range_set/range.hpp"

namespace veltra_proto {

class RangeSet;

// Adds a range to a RangeSet and yields, in ascending order, the parts of it that were
// already present. Destroying it finishes the insertion whether or not it was read to the
// end, so the set always ends up as after RangeSet::insert.
class Replace {
 public:
  Replace(const Replace&) = delete;
  Replace& operator=(const Replace&) = delete;
  ~Replace();

  std::optional<Range> next();

 private:
  friend class RangeSet;
  Replace(RangeSet& set, Range range);

  RangeSet& set_;
  Range range_;
  std::optional<Range> pending_;
  bool done_ = false;
};

class RangeSet {
 public:
  using Map = std::map<std::uint64_t, std::uint64_t>;

  RangeSet() = default;

  // Adds every value of range; true when the set changed.
  bool insert(Range range);
  bool insert_one(std::uint64_t value) { return insert({value, value + 1}); }
  // Adds range and tells which parts of it were present before (see Replace).
  Replace replace(Range range) { return Replace(*this, range); }

  bool contains(std::uint64_t value) const;
  bool empty() const { return map_.empty(); }
  // Number of ranges.
  std::size_t size() const { return map_.size(); }
  std::optional<std::uint64_t> min() const;
  std::optional<std::uint64_t> max() const;
  // Removes and returns the lowest range.
  std::optional<Range> pop_min();
  void clear() { map_.clear(); }

  // Iterates the ranges in ascending order as (start, end) pairs.
  const Map& map() const { return map_; }
  auto begin() const { return map_.begin(); }
  auto end() const { return map_.end(); }

  friend bool operator==(const RangeSet&, const RangeSet&) = default;

 private:
  friend class Replace;
  Map map_;
};

std::string debug_string(const RangeSet& set);
std::ostream& operator<<(std::ostream& out, const RangeSet& set);

}  // namespace veltra_proto
