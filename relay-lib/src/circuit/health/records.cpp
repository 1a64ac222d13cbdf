/*
 * Turns the raw events of a circuit's health record into the instants at which something must
 * happen. Round-trip samples are smoothed into a retransmission timeout, which, stretched by
 * strikes, sets when the oldest counting attempt of a route becomes suspect. Probe back-offs,
 * quarantine, requests and exclusion trials combine into one verification deadline. Nothing here
 * locks or reads a clock: the caller passes the times in and must hold the record while calling.
 */
#include <algorithm>

#include "relay_lib/circuit/health.hpp"

namespace relay_lib::circuit::health {

// The exponent is capped before the shift, since shifting a 64-bit value by 64 or more is
// undefined; caps must therefore stay below 64. For example, 2 s with exponent 5 and cap 2 gives 8
// s.
Duration doubled(Duration d, std::uint32_t exponent, std::uint32_t cap) {
  return saturating_mul(d, std::uint64_t{1} << std::min(exponent, cap));
}

void RttEstimate::observe(Duration sample) {
  const Duration deviation = smoothed > sample ? smoothed - sample : sample - smoothed;
  // Variance comes first because the deviation belongs to the old average. With smoothed 80 ms,
  // variance 20 ms and a 120 ms sample, variance becomes 20 - 5 + 10 = 25 ms and smoothed 80 - 10
  // + 15 = 85 ms.
  variance = saturating_add(variance - variance / 4, deviation / 4);
  smoothed = saturating_add(smoothed - smoothed / 8, sample / 8);
}

Duration RttEstimate::retransmission_timeout() const {
  const Duration a = saturating_add(smoothed, std::max(saturating_mul(variance, 4), RTO_VARIANCE_FLOOR));
  // Keeps headroom on steady routes whose variance has shrunk: a smoothed 800 ms yields at least
  // 1200 ms before the clamp.
  const Duration b = saturating_mul(smoothed, 3) / 2;
  return std::clamp(std::max(a, b), MIN_RETRANSMISSION_TIMEOUT, MAX_RETRANSMISSION_TIMEOUT);
}

std::optional<Instant> RouteHealth::first_counting_attempt() const {
  // upper_bound skips an attempt started exactly at the mark too. Skipped attempts stay in pending
  // until they are settled or cleared.
  auto first = acknowledged_through ? pending.upper_bound(*acknowledged_through) : pending.begin();
  if (first == pending.end()) return std::nullopt;
  return first->first;
}

// The wait runs from the oldest counting attempt, so further sends do not postpone suspicion.
std::optional<Instant> RouteHealth::suspicion_deadline(std::uint32_t strikes) const {
  const auto first = first_counting_attempt();
  if (!first) return std::nullopt;
  const Duration base = rtt ? rtt->retransmission_timeout() : UNMEASURED_SUSPICION_BASE;
  const Duration wait = std::min(doubled(base, strikes, MAX_SUSPICION_DOUBLINGS), MAX_SUSPICION_WAIT);
  return instant_after(*first, wait);
}

void RouteHealth::settle_attempt(Instant started_at) {
  auto found = pending.find(started_at);
  // An unknown instant is normal here: a quarantine or the suspicion scan may have cleared pending
  // before the answer came.
  if (found == pending.end()) return;
  if (found->second <= 1) {
    pending.erase(found);
  } else {
    --found->second;
  }
}

Instant TargetExclusion::trial_at() const {
  return instant_after(excluded_at, doubled(EXCLUSION_TRIAL_BASE, strikes, MAX_TRIAL_DOUBLINGS));
}

std::optional<Instant> CircuitHealth::verification_deadline(Instant not_before) const {
  Instant at = not_before;
  if (last_probe_at) at = std::max(at, instant_after(*last_probe_at, probe_backoff));
  if (last_scheduled_at) at = std::max(at, instant_after(*last_scheduled_at, verification_interval));
  // Quarantine outranks requests and trials, but the probe and scheduling waits still apply: with
  // those ending at 13 s and quarantine at 20 s the result is 20 s.
  if (quarantined_until) return std::max(at, *quarantined_until);
  if (requested_verification != RequestedVerification::None) return at;
  if (exclusions.empty()) return std::nullopt;
  Instant earliest_trial = Instant::max();
  for (const auto& [target, exclusion] : exclusions) earliest_trial = std::min(earliest_trial, exclusion.trial_at());
  return std::max(at, earliest_trial);
}

void CircuitHealth::release_trial_exclusions(Instant now) {
  for (auto it = exclusions.begin(); it != exclusions.end();) {
    if (it->second.trial_at() > now) {
      ++it;
      continue;
    }
    // The strikes outlive the exclusion so that exclude_target can continue the count and lengthen
    // the next trial wait. When the memory is full a new target is forgotten and starts again at
    // 0.
    if (auto remembered = exclusion_strikes.find(it->first); remembered != exclusion_strikes.end()) {
      remembered->second = it->second.strikes;
    } else if (exclusion_strikes.size() < MAX_REMEMBERED_STRIKES) {
      exclusion_strikes.emplace(it->first, it->second.strikes);
    }
    it = exclusions.erase(it);
  }
}

RouteHealth& CircuitHealth::route_for(std::string_view target) {
  if (auto found = routes.find(target); found != routes.end()) return found->second;
  if (routes.size() >= MAX_ROUTES_PER_CIRCUIT) {
    auto victim = routes.end();
    for (auto it = routes.begin(); it != routes.end(); ++it) {
      // Evicting a route with unanswered attempts would hide them from the suspicion scan. If
      // every route has some, nothing is evicted and the map grows past its limit.
      if (!it->second.pending.empty()) continue;
      // A route never acknowledged counts as the oldest.
      if (victim == routes.end() || it->second.last_acknowledged_at < victim->second.last_acknowledged_at) victim = it;
    }
    if (victim != routes.end()) routes.erase(victim);
  }
  return routes.emplace(std::string(target), RouteHealth{}).first->second;
}

bool VerificationScope::covers(const std::vector<dht::routing::Node>& path) const {
  return path.size() >= 2 && owners.contains(path[0].id) && first_relays.contains(path[1].id);
}

}  // namespace relay_lib::circuit::health
