#pragma once
// The signed-timestamp window: a timestamp signed by a peer is fresh while the local wall
// clock lies within 9 s of it in either direction.

#include <chrono>
#include <cstdint>

#include "platform/clock.hpp"

namespace relay_lib::circuit::session_offer_guard {

inline constexpr std::chrono::seconds SIGNED_TIMESTAMP_WINDOW{9};

// timestamp - 9 s <= now < timestamp + 9 s, with both in nanoseconds since the Unix epoch;
// false when the wall clock is before the epoch.
bool signed_timestamp_is_fresh(std::uint64_t timestamp_ns, platform::SystemTime now);
bool signed_timestamp_is_fresh_now(std::uint64_t timestamp_ns, const platform::Clock& clock = platform::system_clock());

}  // namespace relay_lib::circuit::session_offer_guard
