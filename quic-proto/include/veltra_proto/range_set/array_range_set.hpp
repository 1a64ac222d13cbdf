#pragma once
// A set of unsigned 64-bit values kept as a sorted list of disjoint, non-touching,
// non-empty half-open ranges. Two ranges are held inline; a third moves the list to the
// heap for good. Suited to the few ranges of acknowledgement state.

#include <array>
#include <cstddef>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "veltra_proto/range_set/range.hpp"

namespace veltra_proto {

class ArrayRangeSet {
 public:
  static constexpr std::size_t INLINE_CAPACITY = 2;

  ArrayRangeSet() = default;

  // Adds every value of range; true when the set changed.
  bool insert(Range range);
  bool insert_one(std::uint64_t value) { return insert({value, value + 1}); }
  // Takes away every value of range; true when the set changed.
  bool remove(Range range);

  bool contains(std::uint64_t value) const;
  bool empty() const { return size() == 0; }
  // Number of ranges.
  std::size_t size() const { return on_heap_ ? heap_.size() : inline_len_; }
  std::optional<std::uint64_t> min() const;
  std::optional<std::uint64_t> max() const;
  void clear();
  // True once the list has moved to heap storage.
  bool spilled() const { return on_heap_; }

  // The ranges in ascending order.
  std::span<const Range> ranges() const {
    return on_heap_ ? std::span<const Range>(heap_) : std::span<const Range>(inline_.data(), inline_len_);
  }
  auto begin() const { return ranges().begin(); }
  auto end() const { return ranges().end(); }
  Range operator[](std::size_t index) const { return ranges()[index]; }

  friend bool operator==(const ArrayRangeSet& a, const ArrayRangeSet& b);

 private:
  Range* data() { return on_heap_ ? heap_.data() : inline_.data(); }
  void insert_at(std::size_t index, Range range);
  void erase_at(std::size_t index);

  std::array<Range, INLINE_CAPACITY> inline_{};
  std::size_t inline_len_ = 0;
  bool on_heap_ = false;
  std::vector<Range> heap_;
};

// "ArrayRangeSet([1..5, 7..9])".
std::string debug_string(const ArrayRangeSet& set);
std::ostream& operator<<(std::ostream& out, const ArrayRangeSet& set);

}  // namespace veltra_proto
