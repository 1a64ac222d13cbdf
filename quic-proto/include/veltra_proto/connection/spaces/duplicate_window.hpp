#pragma once
// Received-packet duplicate detection over the 128 packet numbers below the largest one
// received in a packet-number space.

#include <cstdint>
#include <optional>

#include "veltra_proto/range_set/range.hpp"

namespace veltra_proto::connection::spaces {

class DuplicateWindow {
 public:
  // Number of packet numbers below the last inserted one the window remembers.
  static constexpr std::uint64_t SPAN = 128;

  // Records an authenticated packet number; true when it may have been seen before
  // (including numbers too old to tell).
  bool insert(std::uint64_t number);

  // The smallest number of range the window knows was never inserted. Numbers older than
  // the window's reach, and numbers above the last inserted, are never reported.
  std::optional<std::uint64_t> smallest_missing(Range range) const;

  // The lowest number above every inserted one (0 before any).
  std::uint64_t next() const { return next_; }

 private:
  // Bit i says that next_ - 2 - i was inserted; next_ - 1 is the last inserted.
  unsigned __int128 window_ = 0;
  std::uint64_t next_ = 0;
};

}  // namespace veltra_proto::connection::spaces
