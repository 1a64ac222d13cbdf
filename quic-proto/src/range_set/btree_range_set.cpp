#include "veltra_proto/range_set/btree_range_set.hpp"

#include <algorithm>
#include <sstream>
#include <utility>

namespace veltra_proto {
namespace {

// The range with the greatest start at or below value.
RangeSet::Map::iterator preceding(RangeSet::Map& map, std::uint64_t value) {
  auto it = map.upper_bound(value);
  if (it == map.begin()) return map.end();
  return std::prev(it);
}

}  // namespace

bool RangeSet::insert(Range range) {
  if (range.empty()) return false;
  if (auto before = preceding(map_, range.start); before != map_.end()) {
    if (before->second >= range.end) return false;
    if (before->second >= range.start) {
      // Growing the end of a range that reaches no later range needs no new node.
      if (auto after = std::next(before); after == map_.end() || after->first > range.end) {
        before->second = range.end;
        return true;
      }
      range.start = before->first;
      map_.erase(before);
    }
  }
  for (auto it = map_.lower_bound(range.start); it != map_.end() && it->first <= range.end;
       it = map_.lower_bound(range.start)) {
    range.end = std::max(range.end, it->second);
    map_.erase(it);
  }
  map_.emplace(range.start, range.end);
  return true;
}

bool RangeSet::contains(std::uint64_t value) const {
  auto it = map_.upper_bound(value);
  if (it == map_.begin()) return false;
  return std::prev(it)->second > value;
}

std::optional<std::uint64_t> RangeSet::min() const {
  if (map_.empty()) return std::nullopt;
  return map_.begin()->first;
}

std::optional<std::uint64_t> RangeSet::max() const {
  if (map_.empty()) return std::nullopt;
  return std::prev(map_.end())->second - 1;
}

std::optional<Range> RangeSet::pop_min() {
  if (map_.empty()) return std::nullopt;
  const Range lowest{map_.begin()->first, map_.begin()->second};
  map_.erase(map_.begin());
  return lowest;
}

Replace::Replace(RangeSet& set, Range range) : set_(set), range_(range) {
  if (range_.empty()) {
    // Nothing to add and nothing overlaps.
    done_ = true;
    return;
  }
  auto& map = set_.map_;
  if (auto before = preceding(map, range_.start); before != map.end() && before->second >= range_.start) {
    Range overlap{range_.start, std::min(before->second, range_.end)};
    range_ = {std::min(before->first, range_.start), std::max(before->second, range_.end)};
    map.erase(before);
    if (!overlap.empty()) pending_ = overlap;
  }
}

std::optional<Range> Replace::next() {
  if (pending_) return std::exchange(pending_, std::nullopt);
  if (done_) return std::nullopt;
  auto& map = set_.map_;
  auto it = map.lower_bound(range_.start);
  if (it == map.end() || it->first > range_.end) {
    done_ = true;
    return std::nullopt;
  }
  Range overlap{it->first, std::min(it->second, range_.end)};
  range_.end = std::max(range_.end, it->second);
  map.erase(it);
  if (overlap.empty()) {
    // The neighbour only touched the range: it is absorbed, and no later range can reach it.
    done_ = true;
    return std::nullopt;
  }
  return overlap;
}

Replace::~Replace() {
  if (range_.empty()) return;
  pending_.reset();
  while (next()) {
  }
  set_.map_.emplace(range_.start, range_.end);
}

std::string debug_string(const RangeSet& set) {
  std::ostringstream out;
  out << set;
  return out.str();
}

std::ostream& operator<<(std::ostream& out, const RangeSet& set) {
  out << "RangeSet([";
  bool first = true;
  for (auto [start, end] : set) {
    if (!first) out << ", ";
    first = false;
    out << Range{start, end};
  }
  return out << "])";
}

}  // namespace veltra_proto
