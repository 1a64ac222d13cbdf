#include "relay_lib/circuit/session_offer_guard.hpp"

namespace relay_lib::circuit::session_offer_guard {

bool signed_timestamp_is_fresh(std::uint64_t timestamp_ns, platform::SystemTime now) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  if (since_epoch < 0) return false;
  // Compared as 128-bit signed values, so no sum overflows.
  __extension__ typedef __int128 Wide;
  const Wide t = timestamp_ns;
  const Wide wall = since_epoch;
  const Wide window = std::chrono::nanoseconds(SIGNED_TIMESTAMP_WINDOW).count();
  return wall < t + window && wall + window >= t;
}

bool signed_timestamp_is_fresh_now(std::uint64_t timestamp_ns, const platform::Clock& clock) {
  return signed_timestamp_is_fresh(timestamp_ns, clock.system_now());
}

}  // namespace relay_lib::circuit::session_offer_guard
