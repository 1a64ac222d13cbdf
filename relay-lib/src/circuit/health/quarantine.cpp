// Quarantine: a circuit whose probes keep failing, that ran through a departed relay, or
// whose first relay cannot reach the next hop is taken out of use for 2, 4 or 8 s and
// until a verification succeeds. Also the probe outcomes and the liveness queries.

#include <algorithm>
#include <limits>
#include <map>

#include "relay_lib/circuit/circuit_manager.hpp"

namespace relay_lib::circuit {
namespace quarantine_detail {

// The relay at path position 2 or later.
bool routed_through(const Circuit& circuit, std::string_view relay) {
  // The offset is clamped because an iterator past the end would be undefined; a path of one node
  // gives an empty range and false.
  return std::any_of(circuit.path.begin() + std::min<std::size_t>(2, circuit.path.size()), circuit.path.end(),
                     [&](const Node& node) { return node.id == relay; });
}

}  // namespace quarantine_detail

// quarantine_circuit wakes nobody itself, so whoever calls it must follow up here; batch callers
// do so once, after the last circuit, and only if something was quarantined.
void CircuitManager::wake_after_quarantine() const {
  route_health_notify_.notify_one();
  reroute_notify_.notify_one();
}

// Returns what health_entry reports, and callers count the circuit or wake the waiters only on
// true. RTT estimates and acknowledgement times survive; only the state that led to suspicion is
// cleared.
bool CircuitManager::quarantine_circuit(const CircuitId& id, Instant now, std::optional<std::string_view> failed_relay) {
  return health_entry(id, [&](health::CircuitHealth& record) {
    record.quarantine_count = saturating_increment(record.quarantine_count);
    record.quarantined_at = now;
    // The count was raised first, so subtracting 1 cannot underflow: the first quarantine uses
    // exponent 0 and lasts the base period, the second exponent 1 and twice that, until the cap.
    record.quarantined_until =
        instant_after(now, health::doubled(health::QUARANTINE_BASE, record.quarantine_count - 1,
                                           health::MAX_QUARANTINE_DOUBLINGS));
    // circuits_routed_through_have_relay_failures reads this set; report_unreachable_next_hop
    // fills it with the next hop that could not be reached.
    if (failed_relay) record.failed_relays.emplace(*failed_relay);
    record.inconclusive_probes = 0;
    record.exclusions.clear();
    record.suspect_targets.clear();
    // Drops the attempts already sent, so the suspicion scan does not raise suspects on a circuit
    // that is out of use. Answers that still arrive find no entry, which settle_attempt tolerates.
    for (auto& [target, route] : record.routes) route.pending.clear();
  });
}

// With via set, only circuits whose first relay is via are hit. A circuit that has the relay
// itself at position 1 is not matched.
std::uint64_t CircuitManager::quarantine_circuits_routed_through(std::string_view relay,
                                                                 std::optional<std::string_view> via) {
  // Ids are collected first, and the health records are changed after the pool walk has ended. One
  // clock reading then gives the whole batch the same quarantine start.
  std::vector<CircuitId> collected;
  circuits_.for_each([&](const CircuitId& id, const Circuit& circuit) {
    if (circuit.retiring() || circuit.path.size() < 3) return;
    if (via && circuit.path[1].id != *via) return;
    if (quarantine_detail::routed_through(circuit, relay)) collected.push_back(id);
  });
  const Instant now = clock_.now();
  std::uint64_t quarantined = 0;
  for (const CircuitId& id : collected) quarantined += quarantine_circuit(id, now, std::nullopt) ? 1 : 0;
  if (quarantined != 0) wake_after_quarantine();
  return quarantined;
}

// Looks for a recorded failure of the relay on circuits that reach it through a first relay other
// than via. A circuit without a health record counts as having no failure.
bool CircuitManager::circuits_routed_through_have_relay_failures(std::string_view relay, std::string_view via) const {
  bool found = false;
  circuits_.for_each([&](const CircuitId& id, const Circuit& circuit) {
    // The walk has no early exit, so once a match is found the remaining circuits are skipped
    // here; without this test a later circuit would overwrite found.
    if (found || circuit.retiring() || circuit.path.size() < 3 || circuit.path[1].id == via) return;
    if (!quarantine_detail::routed_through(circuit, relay)) return;
    found = health_.inspect(id, [&](const health::CircuitHealth& record) {
      return record.failed_relays.find(relay) != record.failed_relays.end();
    }).value_or(false);
  });
  return found;
}

// Falls back to the full verification timeout while the circuit has no RTT estimate. Otherwise it
// waits the smoothed RTT plus four variances or the variance floor, whichever is larger.
Duration CircuitManager::inconclusive_probe_gap(const health::CircuitHealth& record) const {
  const Duration base = verification_timeout();
  if (!record.rtt) return base;
  const Duration gap =
      saturating_add(record.rtt->smoothed, std::max(saturating_mul(record.rtt->variance, 4), health::RTO_VARIANCE_FLOOR));
  // The minimum is tested before the cap, so it holds even when the verification timeout is
  // shorter; std::clamp would be undefined with its bounds in that order.
  if (gap < health::MIN_RETRANSMISSION_TIMEOUT) return health::MIN_RETRANSMISSION_TIMEOUT;
  return std::min(gap, base);
}

void CircuitManager::record_inconclusive_probe(const CircuitId& id) {
  const Instant now = clock_.now();
  bool quarantine_now = false;
  const bool pooled = health_entry(id, [&](health::CircuitHealth& record) {
    record.inconclusive_probes = saturating_increment(record.inconclusive_probes);
    // Both conditions are needed: repeated inconclusive probes alone only stretch the back-off,
    // and quarantine waits until some target on the circuit is suspect as well.
    if (record.inconclusive_probes >= health::INCONCLUSIVE_PROBES_BEFORE_QUARANTINE && !record.suspect_targets.empty()) {
      // Only noted here, because quarantine_circuit enters the same health record and has to run
      // after this callback.
      quarantine_now = true;
      return;
    }
    // The count is already at least 1, so even the first wait is doubled: a 300 ms gap gives 600
    // ms, then 1200 ms, as far as the cap allows.
    record.probe_backoff =
        health::doubled(inconclusive_probe_gap(record), record.inconclusive_probes, health::MAX_PROBE_BACKOFF_DOUBLINGS);
    record.last_probe_at = now;
    // Urgent does not shorten the back-off, since circuits_due_for_verification tests
    // last_probe_at first; it selects the shorter RTT-based timeout for the next probe.
    record.requested_verification = health::RequestedVerification::Urgent;
  });
  if (!pooled) return;
  if (quarantine_now) {
    if (quarantine_circuit(id, now, std::nullopt)) wake_after_quarantine();
    return;
  }
  route_deadline_notify_.notify_one();
}

// For a probe started at 10 s, a success recorded at 12 s makes the failure conclusive and
// quarantines at once, while one from 9 s, or none, only counts as inconclusive. The lock covers
// just the comparison, not the action that follows.
void CircuitManager::record_path_probe_failure(const CircuitId& id, Instant probe_started) {
  bool inconclusive = true;
  {
    std::lock_guard guard(path_probe_epoch_lock_);
    // Conclusive only when some verification succeeded after the probe started: the local
    // side of the path was working then.
    inconclusive = !path_probe_epoch_ || *path_probe_epoch_ < probe_started;
  }
  if (inconclusive) {
    record_inconclusive_probe(id);
  } else if (quarantine_circuit(id, clock_.now(), std::nullopt)) {
    wake_after_quarantine();
  }
}

std::uint64_t CircuitManager::report_unreachable_next_hop(std::string_view relay, std::string_view next_hop) {
  bool fresh = false;
  // The callback runs only when the key is absent, which is how a repeat is told apart. The key is
  // entered before the circuits are searched, so a report that matches none also silences its
  // repeats.
  unreachable_next_hops_.get_or_insert_with(route::route_key(relay, next_hop), [&] {
    fresh = true;
    return Unit{};
  });
  if (!fresh) return 0;  // the same report was handled less than 5 s ago

  // Adjacent circuits, grouped by owner: each owner keeps its last usable route.
  std::map<std::string, std::vector<CircuitId>, std::less<>> adjacent;
  std::unordered_set<CircuitId, CircuitIdHash> adjacent_ids;
  circuits_.for_each([&](const CircuitId& id, const Circuit& circuit) {
    if (circuit.retiring() || circuit.path.size() < 3) return;
    if (circuit.path[1].id != relay || circuit.path[2].id != next_hop) return;
    adjacent[circuit.path[0].id].push_back(id);
    adjacent_ids.insert(id);
  });
  if (adjacent.empty()) return 0;

  // A second walk finds owners with another way out: a circuit that is not adjacent, not retiring,
  // verified for the owner and not quarantined. It needs the complete adjacent_ids, so it cannot
  // be merged into the first walk.
  IdentitySet owners_with_alternative;
  circuits_.for_each([&](const CircuitId& id, const Circuit& circuit) {
    if (adjacent_ids.contains(id) || circuit.retiring() || circuit.path.empty()) return;
    const std::string_view owner = circuit.owner();
    if (!adjacent.contains(owner) || owners_with_alternative.contains(owner)) return;
    if (!circuit.verified_targets->contains(owner)) return;
    const bool quarantined =
        health_.inspect(id, [](const health::CircuitHealth& record) { return record.quarantined(); }).value_or(false);
    if (!quarantined) owners_with_alternative.emplace(owner);
  });

  const Instant now = clock_.now();
  std::uint64_t quarantined = 0;
  for (const auto& [owner, ids] : adjacent) {
    for (const CircuitId& id : ids) {
      // An owner with two adjacent circuits and a usable one elsewhere loses both and adds 2 to
      // the result; an owner with only adjacent circuits keeps them, gets urgent verifications and
      // adds 0.
      if (owners_with_alternative.contains(owner)) {
        quarantined += quarantine_circuit(id, now, next_hop) ? 1 : 0;
      } else {
        request_verification_with(id, VerificationUrgency::Urgent);
      }
    }
  }
  if (quarantined != 0) wake_after_quarantine();
  return quarantined;
}

// An open session alone is no proof of traffic: some route must also have been acknowledged within
// the window, the cutoff instant included.
bool CircuitManager::circuit_carries_live_traffic(const CircuitId& id, Instant now) {
  if (!active_hop_sessions(id)) return false;
  const Instant cutoff = instant_before_or_same(now, health::RECENT_ACTIVITY_WINDOW);
  return health_.inspect(id, [&](const health::CircuitHealth& record) {
    return std::any_of(record.routes.begin(), record.routes.end(), [&](const auto& entry) {
      return entry.second.last_acknowledged_at && *entry.second.last_acknowledged_at >= cutoff;
    });
  }).value_or(false);
}

// Only lists circuits and changes no state. A truthy result from route_routability is an
// objection, so circuits without one are returned, each marked with whether it is already verified
// for the owner.
std::vector<RoutableCircuit> CircuitManager::request_route_verification(std::string_view owner,
                                                                        std::span<const std::string> attachments) const {
  std::vector<RoutableCircuit> routable;
  circuits_.for_each([&](const CircuitId& id, const Circuit& circuit) {
    if (!route_routability(circuit, owner, attachments)) {
      routable.push_back({id, circuit.verified_targets->contains(owner)});
    }
  });
  return routable;
}

}  // namespace relay_lib::circuit
