#pragma once
// Per-address back-off of relay connection attempts: after the first `free_failures`
// failures the delay doubles per failure from `base`, up to a cap chosen by the kind of the
// latest failure. No jitter: the delay after the n-th consecutive failure is fixed.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/clock.hpp"

namespace korvane_client_lib::network::backoff {

using platform::Duration;
using platform::Instant;

enum class RelayFailureKind : std::uint8_t {
  Path = 0,   // this side could not reach the relay
  Relay = 1,  // the relay was reached but the attach, handshake or route confirmation failed
};

std::string_view to_string(RelayFailureKind kind);  // "Path", "Relay"

// Defaults are the values the VPN service uses: 2, 2, 4, 8, 16, then 30 s.
struct RelayBackoffPolicy {
  Duration base = std::chrono::seconds(2);
  Duration path_cap_configured = std::chrono::seconds(30);
  Duration path_cap_other = std::chrono::seconds(30);
  Duration relay_cap = std::chrono::seconds(30);
  std::uint32_t free_failures = 2;
  std::uint32_t max_exponent = 16;
};

struct RelayBackoff {
  Instant since{};  // the latest failure
  std::uint32_t failures = 0;
  RelayFailureKind kind = RelayFailureKind::Path;

  // The whole delay of this entry, saturating.
  Duration delay(const RelayBackoffPolicy& policy, bool configured_relay) const;
  // What is left of the delay at `now`, or nothing once it is over (also exactly at its end).
  std::optional<Duration> remaining(const RelayBackoffPolicy& policy, bool configured_relay, Instant now) const;
  // One more failure of `kind` at `now`; the count stops at its largest value.
  void record(RelayFailureKind latest, Instant now);
};

}  // namespace korvane_client_lib::network::backoff
