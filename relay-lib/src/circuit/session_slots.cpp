/*
 * Hands out hop session slot numbers, reusing a released one first and otherwise counting up to
 * the limit; nullopt means none left.
 */
#include "relay_lib/circuit/session_slots.hpp"

#include <limits>

namespace relay_lib::circuit::session_slots {

std::optional<std::uint32_t> HopSessionSlots::acquire(std::size_t limit) {
  if (!released_.empty()) {
    const std::uint32_t slot = released_.top();
    released_.pop();
    return slot;
  }
  if (next_ >= limit || next_ == std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return next_++;
}

}  // namespace relay_lib::circuit::session_slots
