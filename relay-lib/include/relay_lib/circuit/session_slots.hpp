#pragma once
// Hop-session slot numbers: each pooled circuit holds one, and a number given back is
// reused, smallest first, before a new one is handed out. Used only under the pool's slot
// lock.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <queue>
#include <vector>

namespace relay_lib::circuit::session_slots {

class HopSessionSlots {
 public:
  // The smallest released number, else the next new one while it is below the limit.
  std::optional<std::uint32_t> acquire(std::size_t limit);
  void release(std::uint32_t slot) { released_.push(slot); }

 private:
  std::priority_queue<std::uint32_t, std::vector<std::uint32_t>, std::greater<>> released_;
  std::uint32_t next_ = 0;
};

}  // namespace relay_lib::circuit::session_slots
