#pragma once
// Saturating arithmetic for the pool, route health and selection: a sum or product beyond
// the largest duration gives the largest, a difference below zero gives zero, an instant
// plus a duration stops at the largest instant, and counters stop at their maximum.

#include <concepts>
#include <cstdint>
#include <limits>

#include "platform/clock.hpp"

namespace relay_lib::circuit {

using platform::Duration;
using platform::Instant;

inline constexpr Duration DURATION_MAX = Duration::max();

template <std::unsigned_integral T>
constexpr T saturating_increment(T value) {
  return value == std::numeric_limits<T>::max() ? value : static_cast<T>(value + 1);
}

inline Duration saturating_add(Duration a, Duration b) {
  return b > DURATION_MAX - a ? DURATION_MAX : a + b;
}

inline Duration saturating_sub(Duration a, Duration b) { return a > b ? a - b : Duration::zero(); }

inline Duration saturating_mul(Duration d, std::uint64_t factor) {
  if (d <= Duration::zero() || factor == 0) return Duration::zero();
  const auto count = static_cast<std::uint64_t>(d.count());
  const auto limit = static_cast<std::uint64_t>(DURATION_MAX.count());
  if (count > limit / factor) return DURATION_MAX;
  return Duration(static_cast<Duration::rep>(count * factor));
}

// The duration from `from` to `to`, zero when `to` is earlier.
inline Duration elapsed_between(Instant from, Instant to) {
  if (to <= from) return Duration::zero();
  const Duration::rep span = to.time_since_epoch().count() - from.time_since_epoch().count();
  return span < 0 ? DURATION_MAX : Duration(span);  // a negative span means the subtraction wrapped
}

inline Instant instant_after(Instant at, Duration d) {
  const Duration::rep base = at.time_since_epoch().count();
  const Duration::rep step = d.count();
  if (step > 0 && base > std::numeric_limits<Duration::rep>::max() - step) return Instant::max();
  return at + d;
}

// at - d, or at itself when that instant cannot be represented.
inline Instant instant_before_or_same(Instant at, Duration d) {
  const Duration::rep base = at.time_since_epoch().count();
  const Duration::rep step = d.count();
  if (step > 0 && base < std::numeric_limits<Duration::rep>::min() + step) return at;
  return at - d;
}

}  // namespace relay_lib::circuit
