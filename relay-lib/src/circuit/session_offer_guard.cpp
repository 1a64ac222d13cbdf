/*
 * Judges whether a signed nanosecond timestamp lies close enough to the wall clock, and turns an
 * accepted one into a deadline on the platform::Instant clock. The fresh check and the deadline
 * apply the same window on both sides of the wall clock, so they must change together. The
 * variants ending in _now read the clock and delegate.
 */
#include "relay_lib/circuit/session_offer_guard.hpp"

#include <limits>

namespace relay_lib::circuit::session_offer_guard {
namespace offer_guard_detail {

__extension__ typedef __int128 Wide;

Wide window_ns() { return std::chrono::nanoseconds(SIGNED_TIMESTAMP_WINDOW).count(); }

}  // namespace offer_guard_detail

bool signed_timestamp_is_fresh(std::uint64_t timestamp_ns, platform::SystemTime now) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // A wall clock set before the epoch can't be judged, so the timestamp counts as stale.
  if (since_epoch < 0) return false;
  // Compared as 128-bit signed values, so no sum overflows.
  using offer_guard_detail::Wide;
  const Wide t = timestamp_ns;
  const Wide wall = since_epoch;
  const Wide window = offer_guard_detail::window_ns();
  // The edges differ: a timestamp exactly one window old is refused, while one exactly one window
  // ahead is still accepted.
  return wall < t + window && wall + window >= t;
}

bool signed_timestamp_is_fresh_now(std::uint64_t timestamp_ns, const platform::Clock& clock) {
  return signed_timestamp_is_fresh(timestamp_ns, clock.system_now());
}

std::expected<platform::Instant, CircuitError> signed_timestamp_deadline(std::int64_t timestamp_ns,
                                                                         platform::Instant now,
                                                                         platform::SystemTime wall) {
  using offer_guard_detail::Wide;
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch()).count();
  if (since_epoch < 0) return std::unexpected(CircuitError::Kind::TimestampClockUnavailable);
  const Wide t = timestamp_ns;
  const Wide wall_ns = since_epoch;
  const Wide window = offer_guard_detail::window_ns();
  if (wall_ns >= t + window || wall_ns + window < t) {
    return std::unexpected(CircuitError::Kind::TimestampOutOfWindow);
  }
  // Within the window the remainder is above 0 and at most 18 s.
  const Wide remaining = t + window - wall_ns;
  const Wide now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // Tested in 128 bits first, because the addition below runs in Instant's own representation. The
  // remainder reaches two windows when the timestamp lies one window ahead.
  if (now_ns + remaining > std::numeric_limits<platform::Instant::rep>::max()) {
    return std::unexpected(CircuitError::Kind::ExpiryOverflow);
  }
  return now + std::chrono::duration_cast<platform::Instant::duration>(
                   std::chrono::nanoseconds(static_cast<std::int64_t>(remaining)));
}

std::expected<platform::Instant, CircuitError> signed_timestamp_deadline_now(std::int64_t timestamp_ns,
                                                                             const platform::Clock& clock) {
  const platform::Instant now = clock.now();
  return signed_timestamp_deadline(timestamp_ns, now, clock.system_now());
}

}  // namespace relay_lib::circuit::session_offer_guard
