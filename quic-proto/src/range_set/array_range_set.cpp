#include "veltra_proto/range_set/array_range_set.hpp"

#include <algorithm>
#include <sstream>

namespace veltra_proto {

void ArrayRangeSet::insert_at(std::size_t index, Range range) {
  if (!on_heap_ && inline_len_ < INLINE_CAPACITY) {
    std::move_backward(inline_.begin() + index, inline_.begin() + inline_len_,
                       inline_.begin() + inline_len_ + 1);
    inline_[index] = range;
    ++inline_len_;
    return;
  }
  if (!on_heap_) {
    heap_.reserve(2 * INLINE_CAPACITY);
    heap_.assign(inline_.begin(), inline_.begin() + inline_len_);
    inline_len_ = 0;
    on_heap_ = true;
  }
  heap_.insert(heap_.begin() + static_cast<std::ptrdiff_t>(index), range);
}

void ArrayRangeSet::erase_at(std::size_t index) {
  if (on_heap_) {
    heap_.erase(heap_.begin() + static_cast<std::ptrdiff_t>(index));
    return;
  }
  std::move(inline_.begin() + index + 1, inline_.begin() + inline_len_, inline_.begin() + index);
  --inline_len_;
}

bool ArrayRangeSet::insert(Range range) {
  if (range.empty()) return false;
  bool changed = false;
  for (std::size_t i = 0; i < size(); ++i) {
    Range* ranges = data();
    if (range.end < ranges[i].start) {
      insert_at(i, range);
      return true;
    }
    if (range.start < ranges[i].start) {
      ranges[i].start = range.start;
      changed = true;
    }
    if (ranges[i].end >= range.end) return changed;
    if (ranges[i].end >= range.start) {
      ranges[i].end = range.end;
      while (i + 1 < size() && data()[i].end >= data()[i + 1].start) {
        data()[i].end = std::max(data()[i].end, data()[i + 1].end);
        erase_at(i + 1);
      }
      return true;
    }
  }
  insert_at(size(), range);
  return true;
}

bool ArrayRangeSet::remove(Range range) {
  if (range.empty()) return false;
  bool changed = false;
  std::size_t i = 0;
  while (i < size()) {
    Range current = data()[i];
    if (range.end <= current.start) break;
    if (range.start >= current.end) {
      ++i;
      continue;
    }
    changed = true;
    Range left{current.start, range.start};
    Range right{range.end, current.end};
    bool keep_left = !left.empty();
    bool keep_right = !right.empty();
    if (!keep_left && !keep_right) {
      erase_at(i);
    } else if (keep_left && keep_right) {
      data()[i] = right;
      insert_at(i, left);
      i += 2;
    } else {
      data()[i] = keep_left ? left : right;
      ++i;
    }
  }
  return changed;
}

bool ArrayRangeSet::contains(std::uint64_t value) const {
  return std::ranges::any_of(ranges(), [value](Range r) { return r.contains(value); });
}

std::optional<std::uint64_t> ArrayRangeSet::min() const {
  if (empty()) return std::nullopt;
  return ranges().front().start;
}

std::optional<std::uint64_t> ArrayRangeSet::max() const {
  if (empty()) return std::nullopt;
  return ranges().back().end - 1;
}

void ArrayRangeSet::clear() {
  inline_len_ = 0;
  heap_.clear();
}

bool operator==(const ArrayRangeSet& a, const ArrayRangeSet& b) {
  return std::ranges::equal(a.ranges(), b.ranges());
}

std::string debug_string(const ArrayRangeSet& set) {
  std::ostringstream out;
  out << set;
  return out.str();
}

std::ostream& operator<<(std::ostream& out, const ArrayRangeSet& set) {
  out << "ArrayRangeSet([";
  bool first = true;
  for (Range range : set) {
    if (!first) out << ", ";
    first = false;
    out << range;
  }
  return out << "])";
}

}  // namespace veltra_proto
