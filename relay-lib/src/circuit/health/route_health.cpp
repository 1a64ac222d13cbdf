// The route-health lookups: target exclusions and back-offs, route usability, the next
// route-health deadline the maintenance loop sleeps towards, and verification requests.

#include <algorithm>

#include "relay_lib/circuit/circuit_manager.hpp"

namespace relay_lib::circuit {

// Returns true only for a new exclusion; a missing health record or a target already excluded
// gives false and wakes nobody. The suspect mark is removed in either case where the record
// exists.
bool CircuitManager::exclude_target(const CircuitId& id, std::string_view target, Instant now) {
  const bool recorded = health_.with(id, [&](health::CircuitHealth& record) {
    health::erase_identity(record.suspect_targets, target);
    // Keeping the existing entry leaves its start time alone, so repeated failures do not push the
    // trial further away.
    if (record.exclusions.find(target) != record.exclusions.end()) return false;
    std::uint32_t strikes = 0;
    if (auto remembered = record.exclusion_strikes.find(target); remembered != record.exclusion_strikes.end()) {
      // A target released for trial with 0 strikes and excluded again gets 1, which doubles its
      // next trial wait if the cap allows. An acknowledgement in between erases the memory, and
      // the count restarts at 0.
      strikes = saturating_increment(remembered->second);
      record.exclusion_strikes.erase(remembered);
    }
    record.exclusions.emplace(std::string(target), health::TargetExclusion{now, strikes});
    return true;
  }).value_or(false);
  if (recorded) reroute_notify_.notify_one();
  return recorded;
}

std::uint32_t CircuitManager::target_backoff(std::string_view target) const {
  // The counter spares the clock reading and map lookup while no target is backed off. Below, an
  // expired entry that is still stored also reads as 0 strikes.
  if (backoff_count_.load(std::memory_order_acquire) == 0) return 0;
  const Instant now = clock_.now();
  return target_backoffs_.inspect(target, [&](const health::TargetBackoff& backoff) {
    return backoff.active(now) ? backoff.strikes : 0;
  }).value_or(0);
}

// The two lookups default differently: a circuit missing from the pool is unusable, whereas one
// without a health record has nothing held against it and stays usable.
bool CircuitManager::is_route_usable(const CircuitId& id, std::string_view owner, std::string_view target) const {
  const bool carries = circuits_.inspect(id, [&](const Circuit& circuit) {
    return !circuit.retiring() && circuit.verified_targets->contains(owner);
  }).value_or(false);
  if (!carries) return false;
  return health_.inspect(id, [&](const health::CircuitHealth& record) {
    return !record.quarantined() && record.exclusions.find(target) == record.exclusions.end();
  }).value_or(true);
}

// Unknown attachment relays mean no route. Only circuits ending at one of those relays are tested,
// and an empty result from route_eligibility means there is no objection.
bool CircuitManager::has_eligible_route(std::string_view owner, std::string_view target) const {
  const auto attachments = target_attachment_relays(target);
  if (!attachments) return false;
  const std::vector<CircuitId> ending = circuits_ending_at(*attachments);
  return std::any_of(ending.begin(), ending.end(), [&](const CircuitId& id) {
    return circuits_.inspect(id, [&](const Circuit& circuit) {
      return !route_eligibility(circuit, owner, target, *attachments);
    }).value_or(false);
  });
}

// Finds the earliest instant at which either the suspicion scan or the verification scheduler has
// work, or nothing when neither has. A verification already overdue comes back as now, because
// verification_deadline never returns less than the instant passed in.
std::optional<Instant> CircuitManager::next_route_health_deadline(Instant now,
                                                                  const health::VerificationScope& scope) const {
  struct Collected {
    CircuitId id;
    std::optional<Instant> suspicion;
    std::optional<Instant> verification;
  };
  // Collected first so that circuits_ is queried after the health walk, not inside it;
  // report_unreachable_next_hop nests them the other way round, with health_ inside circuits_.
  std::vector<Collected> collected;
  health_.for_each([&](const CircuitId& id, const health::CircuitHealth& record) {
    Collected entry{id, std::nullopt, record.verification_deadline(now)};
    record.suspicion_deadlines([&](std::string_view target) { return target_backoff(target); },
                               [&](const std::string&, Instant deadline) {
                                 entry.suspicion = std::min(entry.suspicion.value_or(deadline), deadline);
                               });
    if (entry.suspicion || entry.verification) collected.push_back(std::move(entry));
  });

  std::optional<Instant> earliest;
  for (const Collected& entry : collected) {
    std::optional<Instant> candidate = entry.suspicion;
    // circuits_due_for_verification skips circuits that are being verified, retiring or out of
    // scope. Counting their deadlines would keep returning an instant that no pass can clear.
    // Suspicion deadlines are not filtered, as the scan covers every health record.
    if (entry.verification && !verifying_circuits_.contains(entry.id)) {
      const bool schedulable = circuits_.inspect(entry.id, [&](const Circuit& circuit) {
        return !circuit.retiring() && scope.covers(circuit.path);
      }).value_or(false);
      if (schedulable) candidate = std::min(candidate.value_or(*entry.verification), *entry.verification);
    }
    if (candidate) earliest = std::min(earliest.value_or(*candidate), *candidate);
  }
  return earliest;
}

// Publishes the instant that wake_if_before_armed compares new deadlines with; an empty value
// makes the next one wake the waiter.
void CircuitManager::arm_route_health_deadline(std::optional<Instant> deadline) {
  std::lock_guard guard(route_health_deadline_lock_);
  route_health_deadline_ = deadline;
}

// Goes by attempts, not answers, so a target that was tried since the cutoff but stayed silent is
// still active.
IdentitySet CircuitManager::active_terminals(Instant cutoff) const {
  IdentitySet targets;
  health_.for_each([&](const CircuitId&, const health::CircuitHealth& record) {
    for (const auto& [target, route] : record.routes) {
      if (route.last_attempt_at && *route.last_attempt_at >= cutoff) targets.insert(target);
    }
  });
  return targets;
}

// Moves nothing itself: it lists each suspect target with the circuit it is suspect on, leaving
// out the suspects of the verified circuit.
std::vector<std::pair<CircuitId, std::string>> CircuitManager::reroute_suspects_onto(const CircuitId& verified) const {
  std::vector<std::pair<CircuitId, std::string>> pairs;
  health_.for_each([&](const CircuitId& id, const health::CircuitHealth& record) {
    if (id == verified) return;
    for (const std::string& target : record.suspect_targets) pairs.emplace_back(id, target);
  });
  return pairs;
}

// True means the request was newly noted or raised from Routine to Urgent, and only then is the
// waiter woken. An Urgent request is never lowered, and one made while a verification is still
// outstanding is dropped, not queued.
bool CircuitManager::request_verification_with(const CircuitId& id, VerificationUrgency urgency) {
  using health::RequestedVerification;
  const Instant now = clock_.now();
  const RequestedVerification wanted =
      urgency == VerificationUrgency::Urgent ? RequestedVerification::Urgent : RequestedVerification::Routine;
  bool noted = false;
  health_entry(id, [&](health::CircuitHealth& record) {
    // A verification handed out is still within its time-out.
    if (record.last_scheduled_at && elapsed_between(*record.last_scheduled_at, now) < record.verification_interval) {
      return;
    }
    if (record.requested_verification == RequestedVerification::None ||
        (record.requested_verification == RequestedVerification::Routine && wanted == RequestedVerification::Urgent)) {
      record.requested_verification = wanted;
      noted = true;
    }
  });
  if (noted) route_health_notify_.notify_one();
  return noted;
}

// record_path_probe_failure compares this instant with a probe's start to decide whether the
// failure is conclusive.
void CircuitManager::record_path_probe_epoch(Instant verified_at) {
  std::lock_guard guard(path_probe_epoch_lock_);
  path_probe_epoch_ = verified_at;
}

}  // namespace relay_lib::circuit
