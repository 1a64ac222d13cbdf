#pragma once
// Shared pieces of the two proof-of-work searches: the abandon flag, the failure value and
// the zero-bit counts.

#include <atomic>
#include <cstdint>
#include <span>
#include <string>

#include "platform/clock.hpp"

namespace relay_lib::pow {

// Raised by the owner of a search; the search reads it before every attempt.
using AbandonFlag = std::atomic<bool>;

inline constexpr std::string_view MINING_ABANDONED = "proof-of-work mining was abandoned";
inline constexpr std::string_view NONCE_SPACE_EXHAUSTED = "proof-of-work nonce space exhausted";
inline constexpr std::string_view MINING_PAST_DEADLINE =
    "proof-of-work mining cannot finish before the signed deadline";

// The wall-clock instant a search gives up at (a block's signed deadline): a proof found
// later could not be used. Read on `clock` every few attempts.
struct SearchDeadline {
  platform::SystemTime at;
  const platform::Clock& clock;

  bool passed() const { return !(clock.system_now() < at); }
};

// Why a search stopped, and the nonce it had reached.
struct MiningFailure {
  std::string text;
  std::uint64_t nonce = 0;

  bool operator==(const MiningFailure&) const = default;
};

inline bool abandoned(const AbandonFlag& flag) { return flag.load(std::memory_order_relaxed); }

// Normal mode reads the Argon2 output as a little-endian integer: zero bits are counted
// from the last byte towards the first.
unsigned leading_zero_bits_normal(std::span<const std::uint8_t> output);
// Express mode reads the BLAKE3 output as a big-endian integer: counted from the first byte.
unsigned leading_zero_bits_express(std::span<const std::uint8_t> output);

}  // namespace relay_lib::pow
