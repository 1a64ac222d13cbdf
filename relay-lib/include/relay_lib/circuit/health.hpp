#pragma once
// Route health records: the circuit manager's memory of how well each pooled circuit
// carries traffic to each target. One CircuitHealth per circuit, one RouteHealth per
// (circuit, target) that was sent to, round-trip estimates with their retransmission
// time-out, target exclusions with trial instants and target back-offs.
//
// The record also carries the fields that circuit verification keeps (scheduling hold,
// inconclusive back-off, requested verification); docs/circuit-health-fields.md maps them
// to the names the verification code uses.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/clock.hpp"
#include "platform/seeded_hash.hpp"
#include "relay_lib/circuit/time_math.hpp"
#include "relay_lib/dht/routing.hpp"
#include "relay_lib/routing/flow_net.hpp"

namespace relay_lib::circuit::health {

using routing::flow_net::IdentitySet;
template <class V>
using TargetMap = std::unordered_map<std::string, V, platform::SeededHash, std::equal_to<>>;

// Bounds against floods of distinct targets.
inline constexpr std::size_t MAX_ROUTES_PER_CIRCUIT = 256;
inline constexpr std::size_t MAX_REMEMBERED_STRIKES = 256;
inline constexpr std::size_t MAX_TARGET_BACKOFFS = 1'024;

inline constexpr Duration MIN_RETRANSMISSION_TIMEOUT = std::chrono::seconds(1);
inline constexpr Duration MAX_RETRANSMISSION_TIMEOUT = std::chrono::seconds(30);
inline constexpr Duration RTO_VARIANCE_FLOOR = std::chrono::milliseconds(1);
inline constexpr Duration UNMEASURED_SUSPICION_BASE = std::chrono::seconds(3);
inline constexpr Duration MAX_SUSPICION_WAIT = std::chrono::seconds(30);
inline constexpr std::uint32_t MAX_SUSPICION_DOUBLINGS = 5;
inline constexpr Duration EXCLUSION_TRIAL_BASE = std::chrono::seconds(8);
inline constexpr std::uint32_t MAX_TRIAL_DOUBLINGS = 4;  // trials of 8 s up to 128 s
inline constexpr Duration TARGET_BACKOFF_PERIOD = std::chrono::seconds(30);
inline constexpr std::uint32_t MAX_BACKOFF_STRIKES = 5;
inline constexpr Duration RECENT_ACTIVITY_WINDOW = std::chrono::seconds(30);
inline constexpr Duration QUARANTINE_BASE = std::chrono::seconds(2);
inline constexpr std::uint32_t MAX_QUARANTINE_DOUBLINGS = 2;  // 2, 4, then 8 s
inline constexpr std::uint32_t MAX_PROBE_BACKOFF_DOUBLINGS = 4;
inline constexpr std::uint32_t INCONCLUSIVE_PROBES_BEFORE_QUARANTINE = 3;

// Removes a key from a table keyed by identity text, looking it up by view; true when it
// was there.
template <class Table>
bool erase_identity(Table& table, std::string_view key) {
  auto found = table.find(key);
  if (found == table.end()) return false;
  table.erase(found);
  return true;
}

// d * 2^min(exponent, cap), saturating.
Duration doubled(Duration d, std::uint32_t exponent, std::uint32_t cap);

struct RttEstimate {
  Duration smoothed{};
  Duration variance{};

  // An estimate exists only with a first sample: (sample, sample / 2).
  static RttEstimate from_first_sample(Duration sample) { return {sample, sample / 2}; }
  // Gains 1/4 for the deviation (updated first) and 1/8 for the smoothed value.
  void observe(Duration sample);
  // max(smoothed + max(4 variance, 1 ms), 3 smoothed / 2), clamped to [1 s, 30 s].
  Duration retransmission_timeout() const;

  bool operator==(const RttEstimate&) const = default;
};

// One circuit towards one target.
struct RouteHealth {
  std::optional<Instant> last_acknowledged_at;
  std::optional<Instant> acknowledged_through;  // attempts started at or before it no longer count
  std::optional<Instant> last_attempt_at;
  std::optional<Duration> latency_offset;  // route smoothed minus circuit smoothed, at least 0
  std::optional<RttEstimate> rtt;
  std::map<Instant, std::uint32_t> pending;  // unacknowledged attempts by start instant; counts >= 1
  bool acknowledged = false;

  // The oldest pending attempt that still counts (later than acknowledged_through).
  std::optional<Instant> first_counting_attempt() const;
  // When the oldest counting attempt makes the route suspect, given the target's back-off
  // strikes; none without such an attempt.
  std::optional<Instant> suspicion_deadline(std::uint32_t strikes) const;
  // Settles one attempt started at the instant; nothing when there is none.
  void settle_attempt(Instant started_at);
};

struct TargetExclusion {
  Instant excluded_at;
  std::uint32_t strikes = 0;

  // excluded_at + 8 s * 2^min(strikes, 4).
  Instant trial_at() const;
};

struct TargetBackoff {
  Instant until;
  std::uint32_t strikes = 0;  // 1 to 5

  bool active(Instant now) const { return now < until; }
};

enum class RequestedVerification : std::uint8_t { None, Routine, Urgent };

struct CircuitHealth {
  // Inconclusive back-off: no verification is due before last_probe_at + probe_backoff.
  Duration probe_backoff{};
  std::optional<Instant> last_probe_at;
  // Scheduling hold: a verification handed out at last_scheduled_at may run for
  // verification_interval before the circuit is handed out or asked for again.
  std::optional<Instant> last_scheduled_at;
  Duration verification_interval{};

  std::optional<Instant> quarantined_until;  // set = quarantined; only a verification clears it
  std::optional<Instant> quarantined_at;
  std::optional<Duration> latency_baseline;
  std::optional<Instant> last_verified_at;
  std::optional<RttEstimate> rtt;
  TargetMap<RouteHealth> routes;
  TargetMap<TargetExclusion> exclusions;
  TargetMap<std::uint32_t> exclusion_strikes;
  IdentitySet suspect_targets;
  IdentitySet failed_relays;
  std::uint32_t quarantine_count = 0;
  std::uint32_t verification_count = 0;
  std::uint32_t inconclusive_probes = 0;
  RequestedVerification requested_verification = RequestedVerification::None;

  bool quarantined() const { return quarantined_until.has_value(); }
  // When the circuit should next be verified, if at all, no earlier than not_before.
  std::optional<Instant> verification_deadline(Instant not_before) const;
  // Ends the exclusions whose trial instant has come, remembering their strikes.
  void release_trial_exclusions(Instant now);
  // Calls visit(target, deadline) for every route with a suspicion deadline;
  // strikes_of(target) gives the target's back-off strikes.
  template <class StrikesOf, class Visit>
  void suspicion_deadlines(StrikesOf&& strikes_of, Visit&& visit) const {
    for (const auto& [target, route] : routes) {
      if (route.pending.empty()) continue;
      if (auto deadline = route.suspicion_deadline(strikes_of(std::string_view(target)))) visit(target, *deadline);
    }
  }
  // The route for a target, created when absent; a new target over a full table first
  // evicts the idle route acknowledged longest ago (nothing when every route is busy).
  RouteHealth& route_for(std::string_view target);
};

// The owners and first relays whose circuits the maintenance loop may verify.
struct VerificationScope {
  const IdentitySet& owners;
  const IdentitySet& first_relays;

  bool covers(const std::vector<dht::routing::Node>& path) const;
};

}  // namespace relay_lib::circuit::health
