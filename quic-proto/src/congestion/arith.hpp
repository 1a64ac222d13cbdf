#pragma once
// Saturating arithmetic for controller and pacer state. Peer behaviour reaches these
// numbers, so they saturate instead of wrapping, and floats convert to byte counts by
// clamping (NaN counts as 0).

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "platform/clock.hpp"

namespace veltra_proto::congestion {

inline constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

constexpr std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? U64_MAX : out;
}

constexpr std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

constexpr std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? U64_MAX : out;
}

// Truncating conversion clamped to [0, U64_MAX].
inline std::uint64_t float_to_u64(double value) {
  if (!(value > 0.0)) return 0;
  if (value >= 18446744073709551616.0) return U64_MAX;
  return static_cast<std::uint64_t>(value);
}

// Rounding (halves away from zero) clamped to [0, U64_MAX].
inline std::uint64_t round_to_u64(double value) { return float_to_u64(std::round(value)); }

inline double seconds(platform::Duration d) { return static_cast<double>(d.count()) / 1e9; }

// Sums and multiples of (non-negative) durations, saturating at the largest duration.
inline platform::Duration sat_add(platform::Duration a, platform::Duration b) {
  platform::Duration::rep out = 0;
  return __builtin_add_overflow(a.count(), b.count(), &out) ? platform::Duration::max() : platform::Duration(out);
}

inline platform::Duration sat_mul(platform::Duration d, platform::Duration::rep factor) {
  platform::Duration::rep out = 0;
  return __builtin_mul_overflow(d.count(), factor, &out) ? platform::Duration::max() : platform::Duration(out);
}

// b − a, or zero when b is earlier.
inline platform::Duration saturating_since(platform::Instant b, platform::Instant a) {
  return b > a ? b - a : platform::Duration::zero();
}

// t + d, or nothing when the sum would overflow.
inline std::optional<platform::Instant> checked_add(platform::Instant t, platform::Duration d) {
  platform::Duration::rep out = 0;
  if (__builtin_add_overflow(t.time_since_epoch().count(), d.count(), &out)) return std::nullopt;
  return platform::Instant(platform::Duration(out));
}

// t + d; an addition that would overflow leaves the instant unshifted.
inline platform::Instant add_or_same(platform::Instant t, platform::Duration d) {
  return checked_add(t, d).value_or(t);
}

}  // namespace veltra_proto::congestion
