// Verification scheduling: which circuits are due for a loopback verification and how long
// each phase of it may wait, which circuits get liveness pings, and which pings a circuit
// busy with verified traffic may skip.

#include "relay_lib/circuit/circuit_manager.hpp"

namespace relay_lib::circuit {
namespace scheduling_detail {

// A circuit that carries traffic and was verified this recently sends no liveness ping.
constexpr Duration PING_DEFERRAL = std::chrono::seconds(600);

}  // namespace scheduling_detail

// More than a query: each circuit returned is stamped as scheduled and its request cleared, so the
// caller must carry out the verification. A second call within the timeout leaves it out.
std::vector<DueVerification> CircuitManager::circuits_due_for_verification(const health::VerificationScope& scope,
                                                                           Duration minimum_age, Instant now) {
  const Instant cutoff = instant_before_or_same(now, health::RECENT_ACTIVITY_WINDOW);
  IdentitySet live_relays;
  for (const std::string& target : active_terminals(cutoff)) {
    if (auto relays = target_attachment_relays(target)) live_relays.insert(relays->begin(), relays->end());
  }

  // Holds copies, so the decisions below, which enter health records and look up sessions, run
  // after the pool walk.
  struct Candidate {
    CircuitId id;
    NodePath path;
    Instant created_at;
    bool verified_for_owner = false;
  };
  std::vector<Candidate> candidates;
  circuits_.for_each([&](const CircuitId& id, const Circuit& circuit) {
    if (circuit.retiring() || !scope.covers(circuit.path)) return;
    candidates.push_back({id, circuit.path, circuit.created_at, circuit.verified_targets->contains(circuit.owner())});
  });

  std::vector<DueVerification> due;
  for (const Candidate& candidate : candidates) {
    if (verifying_circuits_.contains(candidate.id)) continue;
    bool wanted = false;
    // A circuit not yet verified for its owner waits for the minimum age. A verified one is wanted
    // only if it ends at a relay serving a recently tried target and has no active session.
    if (!candidate.verified_for_owner) {
      wanted = elapsed_between(candidate.created_at, now) >= minimum_age;
    } else if (live_relays.contains(candidate.path.back().id)) {
      wanted = !active_hop_sessions(candidate.id);
    }
    std::optional<Duration> timeout;
    health_entry(candidate.id, [&](health::CircuitHealth& record) {
      if (record.last_scheduled_at && elapsed_between(*record.last_scheduled_at, now) < record.verification_interval) {
        return;
      }
      bool is_due = wanted;
      // After an inconclusive probe the back-off alone decides, overriding both wanted and any
      // request: with a probe at 10 s and a 4 s back-off, nothing is due at 12 s, but it is at 14
      // s.
      if (record.last_probe_at) {
        is_due = instant_after(*record.last_probe_at, record.probe_backoff) <= now;
      } else if (record.requested_verification != health::RequestedVerification::None) {
        is_due = true;
      } else if (!record.exclusions.empty()) {
        Instant trial = record.exclusions.begin()->second.trial_at();
        for (const auto& [target, exclusion] : record.exclusions) trial = std::min(trial, exclusion.trial_at());
        is_due = trial <= now || wanted;
      }
      if (!is_due) return;
      // The timeout must be chosen before the request is reset below, or an urgent one would get
      // the long wait. It also becomes the interval that blocks another hand-out.
      timeout = record.requested_verification == health::RequestedVerification::Urgent
                    ? inconclusive_probe_gap(record)
                    : verification_timeout();
      record.last_scheduled_at = now;
      record.verification_interval = *timeout;
      record.requested_verification = health::RequestedVerification::None;
    });
    // Indexing is valid because scope.covers accepted only paths of two or more nodes.
    if (timeout) due.push_back({candidate.id, candidate.path[0].id, candidate.path[1].id, *timeout});
  }
  return due;
}

// Health is not consulted, so quarantined circuits are listed too; skipping busy ones is left to
// circuit_ping_deferred.
std::vector<std::pair<CircuitId, NodePath>> CircuitManager::circuits_needing_ping() const {
  std::vector<std::pair<CircuitId, NodePath>> circuits;
  circuits_.for_each([&](const CircuitId& id, const Circuit& circuit) {
    if (!circuit.retiring() && circuit.path.size() >= 2) circuits.emplace_back(id, circuit.path);
  });
  return circuits;
}

bool CircuitManager::circuit_ping_deferred(const CircuitId& id, Instant now) {
  if (!circuit_carries_live_traffic(id, now)) return false;
  const auto verified_at = health_.inspect(id, [](const health::CircuitHealth& record) { return record.last_verified_at; });
  // There are two levels to check: the outer value is empty without a health record, the inner one
  // when the circuit has never been verified. Either way the ping goes out.
  if (!verified_at || !*verified_at) return false;
  // Fractions are cut off, so 599.9 s counts as 599 and still defers, while exactly 600 s does
  // not.
  const auto whole_seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed_between(**verified_at, now));
  return whole_seconds < scheduling_detail::PING_DEFERRAL;
}

}  // namespace relay_lib::circuit
