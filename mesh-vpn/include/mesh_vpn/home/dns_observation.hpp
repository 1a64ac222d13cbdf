#pragma once
// The record of one observed strict Home DNS exchange, as the host reports it to the client.

#include <cstdint>
#include <expected>
#include <optional>

#include "mesh_vpn/error.hpp"
#include "mesh_vpn/home_types.hpp"

namespace mesh_vpn::home {

inline constexpr std::uint16_t DNS_RESPONSE_CODE_MAX = 4095;  // 12 bits with the EDNS extension
inline constexpr std::uint8_t DNS_FAILURE_KIND_MAX = 3;
inline constexpr std::uint8_t DNS_FAILURE_KIND_ERROR_RESPONSE = 3;

struct HomeDnsObservedResult {
  std::optional<std::uint16_t> response_code;  // absent when no answer was read
  bool failed = false;
  std::optional<std::uint8_t> failure;  // kinds 0 to 2 without an answer, 3 for an error response

  // Consistent: (no code, failed, kind 0..2); (code <= 4095, answered, no kind); or (code
  // <= 4095 other than 0 and 3, failed, kind 3). Else VpnError::Protocol
  // "Home DNS observation is inconsistent".
  std::expected<void, VpnError> validate() const;
  friend bool operator==(const HomeDnsObservedResult&, const HomeDnsObservedResult&) = default;
};

// A duration as whole seconds and nanoseconds, wide enough to hold ages that do not fit 64
// bits of milliseconds (a peer or a clock can produce them).
struct ObservationAge {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;  // below 1,000,000,000

  // seconds * 1000 + nanoseconds / 1,000,000, or nothing when it does not fit 64 bits.
  std::optional<std::uint64_t> whole_milliseconds() const;
  static ObservationAge from_milliseconds(std::uint64_t millis) {
    return {millis / 1000, static_cast<std::uint32_t>(millis % 1000) * 1'000'000u};
  }
  friend bool operator==(const ObservationAge&, const ObservationAge&) = default;
};

struct HomeDnsObservation {
  ObservationAge age;
  std::uint64_t sequence = 0;
  std::uint64_t query_ordinal = 0;
  HomeResolverTransport transport = HomeResolverTransport::UdpAndTcp;
  HomeDnsObservedResult result;

  // Nonzero sequence and query ordinal, a consistent result and an age that fits 64 bits
  // of milliseconds, else VpnError::Protocol "Home DNS observation is inconsistent".
  std::expected<void, VpnError> validate() const;
  friend bool operator==(const HomeDnsObservation&, const HomeDnsObservation&) = default;
};

}  // namespace mesh_vpn::home
