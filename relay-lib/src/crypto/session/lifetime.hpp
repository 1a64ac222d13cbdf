#pragma once
// now + lifetime on the monotonic clock, refused when the lifetime is not positive or the
// sum leaves the clock's range.

#include <optional>

#include "platform/clock.hpp"

namespace relay_lib::crypto::session::detail {

inline std::optional<platform::Instant> expiry_after(platform::Instant now, platform::Duration lifetime) {
  if (lifetime <= platform::Duration::zero()) return std::nullopt;
  const auto tick = std::chrono::ceil<platform::Instant::duration>(lifetime);
  platform::Instant::rep sum;
  if (__builtin_add_overflow(now.time_since_epoch().count(), tick.count(), &sum)) return std::nullopt;
  return platform::Instant(platform::Instant::duration(sum));
}

}  // namespace relay_lib::crypto::session::detail
