#pragma once
// The signed-timestamp window: a timestamp signed by a peer is fresh while the local wall
// clock lies within 9 s of it in either direction, and a packet it stamps must be used
// before the local monotonic deadline the window leaves (at most 18 s ahead).

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "platform/clock.hpp"
#include "relay_lib/circuit/error.hpp"

namespace relay_lib::circuit::session_offer_guard {

inline constexpr std::chrono::seconds SIGNED_TIMESTAMP_WINDOW{9};

// timestamp - 9 s <= now < timestamp + 9 s, with both in nanoseconds since the Unix epoch;
// false when the wall clock is before the epoch.
bool signed_timestamp_is_fresh(std::uint64_t timestamp_ns, platform::SystemTime now);
bool signed_timestamp_is_fresh_now(std::uint64_t timestamp_ns, const platform::Clock& clock = platform::system_clock());

// The monotonic instant at which the timestamp stops being fresh: now + (timestamp + 9 s -
// wall). "Signed timestamp clock is unavailable" before the epoch, "Signed packet
// timestamp is stale or too far in the future" outside the window, "Signed monotonic
// expiry overflow" when the instant cannot be represented.
std::expected<platform::Instant, CircuitError> signed_timestamp_deadline(std::int64_t timestamp_ns,
                                                                         platform::Instant now,
                                                                         platform::SystemTime wall);
// The same with the monotonic clock read first, then the wall clock.
std::expected<platform::Instant, CircuitError> signed_timestamp_deadline_now(
    std::int64_t timestamp_ns, const platform::Clock& clock = platform::system_clock());

}  // namespace relay_lib::circuit::session_offer_guard
