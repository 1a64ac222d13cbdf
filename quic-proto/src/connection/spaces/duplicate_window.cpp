/*
 * Detects repeated packet numbers with a sliding bitmap. The highest number seen is next_ - 1 and
 * has no bit; bit i stands for number next_ - 2 - i.
 */
#include "veltra_proto/connection/spaces/duplicate_window.hpp"

#include <algorithm>

namespace veltra_proto::connection::spaces {

bool DuplicateWindow::insert(std::uint64_t number) {
  if (number >= next_) {
    // Record the last inserted number in bit 0, then move everything up to the new one.
    const std::uint64_t shift = number - next_;
    // With next_ 5, inserting 7 puts 4 in bit 0, then shifts it by 2 to bit 2, which fits the new
    // next_ of 8.
    window_ = (window_ << 1) | 1;
    window_ = shift >= SPAN ? 0 : window_ << shift;
    next_ = number + 1;
    return false;
  }
  const std::uint64_t distance = next_ - number;
  if (distance == 1) return true;
  // Too old for the window to tell, so it counts as a duplicate.
  if (distance > SPAN + 1) return true;
  const unsigned __int128 bit = static_cast<unsigned __int128>(1) << (distance - 2);
  const bool seen = (window_ & bit) != 0;
  window_ |= bit;
  return seen;
}

std::optional<std::uint64_t> DuplicateWindow::smallest_missing(Range range) const {
  if (next_ == 0) return std::nullopt;
  const std::uint64_t last = next_ - 1;
  const std::uint64_t oldest = last > SPAN ? last - SPAN : 0;
  const std::uint64_t start = std::max(range.start, oldest);
  const std::uint64_t end = std::min(range.end, last);
  for (std::uint64_t n = start; n < end; ++n) {
    const unsigned __int128 bit = static_cast<unsigned __int128>(1) << (next_ - n - 2);
    if ((window_ & bit) == 0) return n;
  }
  return std::nullopt;
}

}  // namespace veltra_proto::connection::spaces
