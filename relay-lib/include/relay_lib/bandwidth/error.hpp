#pragma once
// The errors of bandwidth management. The host only decodes and bounds assignments; the
// other variants belong to the relay-side manager and keep their texts for it.

#include <cstdint>
#include <string>

#include "relay_lib/pow/difficulty.hpp"

namespace relay_lib::bandwidth {

struct BandwidthError {
  enum class Kind : std::uint8_t {
    Disabled,
    InvalidAdvertisement,
    IdentityCapacityExhausted,
    IdentityNotRegistered,
    ChannelClosed,
    InvalidDifficulty,  // detail
    ModeMismatch,
    Underworked,             // claimed, required (work)
    HashLengthBelowPolicy,   // claimed, required (hash lengths)
    AssignmentAboveMaximum,  // claimed = assigned, required = maximum (work)
    StateUnavailable,
    InvalidIdentityPolicy,  // detail
    IdentityPolicyCapacityExhausted,
    UnrepresentableIdentityExpiry,
  };
  Kind kind;
  std::string detail;
  pow::Work claimed = 0;
  pow::Work required = 0;

  bool operator==(const BandwidthError&) const = default;
};

// The display text.
std::string to_string(const BandwidthError& error);
// The debug form: the variant's name, with its values as named fields, or its text as
// a single tuple field.
std::string debug_string(const BandwidthError& error);

}  // namespace relay_lib::bandwidth
