#pragma once
// A half-open range [start, end) of unsigned 64-bit values.

#include <cstdint>
#include <ostream>

namespace veltra_proto {

struct Range {
  std::uint64_t start = 0;
  std::uint64_t end = 0;

  constexpr bool empty() const { return start >= end; }
  constexpr std::uint64_t length() const { return empty() ? 0 : end - start; }
  constexpr bool contains(std::uint64_t value) const { return start <= value && value < end; }
  friend constexpr bool operator==(Range, Range) = default;
};

inline std::ostream& operator<<(std::ostream& out, Range range) {
  return out << range.start << ".." << range.end;
}

}  // namespace veltra_proto
