// Recording a successful verification: the verified target, the round-trip estimate and the
// published latency, the end of back-offs and quarantine strikes, and the rerouting of
// suspect routes onto the circuit that now works.

#include <limits>

#include "relay_lib/circuit/circuit_manager.hpp"

namespace relay_lib::circuit {
namespace verification_record_detail {

constexpr Duration LATENCY_CHANGE_FLOOR = std::chrono::milliseconds(5);

Duration micros(LatencyMicros us) {
  const LatencyMicros limit = static_cast<LatencyMicros>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                             DURATION_MAX).count());
  if (us >= limit) return DURATION_MAX;
  return std::chrono::microseconds(static_cast<std::int64_t>(us));
}

// |smoothed - previous| > max(5 ms, previous / 4, 4 variance).
bool latency_moved(const health::RttEstimate& rtt, Duration previous) {
  const Duration change = rtt.smoothed > previous ? rtt.smoothed - previous : previous - rtt.smoothed;
  const Duration threshold = std::max({LATENCY_CHANGE_FLOOR, previous / 4, saturating_mul(rtt.variance, 4)});
  return change > threshold;
}

// 2 s, 4 s, then 8 s after the last strike.
Duration strike_decay(std::uint32_t strikes) {
  const std::uint32_t k = strikes == 0 ? 0 : std::min<std::uint32_t>(strikes - 1, 2);
  return std::chrono::seconds(std::int64_t{2} << k);
}

}  // namespace verification_record_detail

bool CircuitManager::finish_circuit_verification(const CircuitId& id, std::string_view target, std::uint64_t revision,
                                                 LatencyMicros round_trip_us) {
  namespace detail = verification_record_detail;
  std::optional<Duration> previous;
  bool newly_verified = false;
  const bool recorded = circuits_.inspect(id, [&](const Circuit& circuit) {
    const auto current = verification_attempt_revisions_.get(id);
    if (!current || *current != revision || circuit.retiring()) return false;
    if (circuit.latency_us && *circuit.latency_us <= std::numeric_limits<std::uint64_t>::max()) {
      previous = detail::micros(*circuit.latency_us);
    }
    newly_verified = circuit.verified_targets->insert(target);
    return true;
  }).value_or(false);
  if (!recorded) return false;

  const Duration sample = detail::micros(round_trip_us);
  Instant now = clock_.now();
  std::optional<LatencyMicros> published;
  health_entry(id, [&](health::CircuitHealth& record) {
    if (!record.rtt) {
      record.rtt = health::RttEstimate::from_first_sample(sample);
    } else {
      record.rtt->observe(sample);
    }
    record.verification_count = saturating_increment(record.verification_count);
    record.last_verified_at = now;
    for (auto& [route_target, route] : record.routes) {
      if (route.rtt) route.latency_offset = saturating_sub(route.rtt->smoothed, record.rtt->smoothed);
    }
    if (!previous || detail::latency_moved(*record.rtt, *previous)) {
      record.latency_baseline = record.rtt->smoothed;
      published = static_cast<LatencyMicros>(
          std::chrono::duration_cast<std::chrono::microseconds>(record.rtt->smoothed).count());
    } else if (!record.latency_baseline) {
      record.latency_baseline = previous;
    }
  });
  bool quality_bumped = false;
  if (published && circuits_.contains(id)) {
    set_circuit_latency(id, published);
    bump_quality_generation();
    quality_bumped = true;
  }
  if (newly_verified && !quality_bumped) bump_quality_generation();

  now = clock_.now();
  bool changed = false;
  const bool has_health = health_entry(id, [&](health::CircuitHealth& record) {
    const std::uint32_t strikes_before = record.quarantine_count;
    const std::size_t exclusions_before = record.exclusions.size();
    record.release_trial_exclusions(now);
    const bool released = record.exclusions.size() != exclusions_before;
    const bool backoff_cleared = record.last_probe_at.has_value();
    record.last_probe_at.reset();
    record.probe_backoff = Duration::zero();
    const bool had_suspects = !record.suspect_targets.empty();
    record.suspect_targets.clear();
    record.failed_relays.clear();
    record.inconclusive_probes = 0;
    record.last_scheduled_at.reset();
    record.verification_interval = Duration::zero();
    if (record.quarantine_count > 0 &&
        (!record.quarantined_at ||
         elapsed_between(*record.quarantined_at, now) >= detail::strike_decay(record.quarantine_count))) {
      --record.quarantine_count;
    }
    record.quarantined_until.reset();
    record.requested_verification = health::RequestedVerification::None;
    const bool healed = strikes_before != 0 && record.quarantine_count == 0;
    changed = released || backoff_cleared || had_suspects || healed;
  });
  if (!has_health) return true;
  record_path_probe_epoch(now);

  const std::optional<Circuit> verified = circuit_snapshot(id);
  for (const auto& [other, suspect] : reroute_suspects_onto(id)) {
    const auto owner = circuits_.inspect(other, [](const Circuit& circuit) {
      return circuit.path.empty() ? std::optional<std::string>() : std::optional<std::string>(circuit.path[0].id);
    });
    if (!owner || !*owner) continue;
    const auto relays = target_attachment_relays(suspect);
    if (!relays) continue;
    if (verified && !route_eligibility(*verified, **owner, suspect, *relays) && exclude_target(other, suspect, now)) {
      changed = true;
    }
  }

  if (changed) {
    bump_quality_generation();
    route_health_notify_.notify_one();
  } else if (newly_verified) {
    route_health_notify_.notify_one();
  }
  return true;
}

}  // namespace relay_lib::circuit
