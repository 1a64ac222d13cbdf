// The suspicion scan: routes whose oldest counting attempt went unanswered past its
// deadline become suspect; their targets are backed off, their circuits re-verified, and
// traffic moves to a recently working alternative when one exists.

#include <algorithm>
#include <tuple>

#include "relay_lib/circuit/circuit_manager.hpp"

namespace relay_lib::circuit {
namespace suspicion_detail {

// Ranks an alternative against the suspect circuit's relays: a different first relay
// first, then fewer shared relays, then the lower latency (unmeasured first), then the id.
struct AlternativeRank {
  bool same_first_relay;
  std::size_t shared_relays;
  bool measured;
  LatencyMicros latency;
  CircuitId id;

  auto key() const { return std::tie(same_first_relay, shared_relays, measured, latency, id); }
};

AlternativeRank rank_alternative(const Circuit& alternative, const std::vector<std::string>& suspect_path) {
  const bool same_first = alternative.path.size() >= 2 && suspect_path.size() >= 2 &&
                          alternative.path[1].id == suspect_path[1];
  std::size_t shared = 0;
  for (std::size_t i = 1; i < alternative.path.size(); ++i) {
    if (std::find(suspect_path.begin() + 1, suspect_path.end(), alternative.path[i].id) != suspect_path.end()) ++shared;
  }
  return {same_first, shared, alternative.latency_us.has_value(), alternative.latency_us.value_or(0), alternative.id};
}

}  // namespace suspicion_detail

std::vector<SuspectRoute> CircuitManager::detect_suspect_routes(Instant now) {
  std::vector<SuspectRoute> suspects;
  health_.retain([&](const CircuitId& id, health::CircuitHealth& record) {
    for (auto& [target, route] : record.routes) {
      if (route.pending.empty()) continue;
      const auto deadline = route.suspicion_deadline(target_backoff(target));
      if (!deadline || *deadline > now) continue;
      route.pending.clear();  // each unanswered attempt leads to at most one suspicion
      record.suspect_targets.insert(target);
      suspects.push_back({id, target, false});
    }
    return true;
  });
  if (suspects.empty()) return suspects;

  IdentitySet backed_off;
  for (SuspectRoute& suspect : suspects) {
    if (backed_off.insert(suspect.target).second) back_off_target(suspect.target, clock_.now());
    request_verification_with(suspect.circuit_id, VerificationUrgency::Urgent);
    suspect.excluded = resolve_suspect_route(suspect, now);
  }
  route_health_notify_.notify_one();
  return suspects;
}

void CircuitManager::back_off_target(std::string_view target, Instant now) {
  const std::uint32_t strikes = std::min(target_backoff(target) + 1, health::MAX_BACKOFF_STRIKES);
  if (!target_backoffs_.contains(target) && target_backoffs_.size() >= health::MAX_TARGET_BACKOFFS) {
    target_backoffs_.retain([&](const std::string&, const health::TargetBackoff& backoff) { return backoff.until > now; });
    const std::size_t left = target_backoffs_.size();
    backoff_count_.store(left, std::memory_order_release);
    if (left >= health::MAX_TARGET_BACKOFFS) return;  // full of live back-offs: this target goes without
  }
  const health::TargetBackoff backoff{instant_after(now, health::TARGET_BACKOFF_PERIOD), strikes};
  if (!target_backoffs_.insert_or_assign(std::string(target), backoff)) {
    backoff_count_.fetch_add(1, std::memory_order_acq_rel);
  }
}

bool CircuitManager::resolve_suspect_route(const SuspectRoute& suspect, Instant now) {
  std::vector<std::string> suspect_path;
  circuits_.inspect(suspect.circuit_id, [&](const Circuit& circuit) { suspect_path = path_identities(circuit.path); });
  if (suspect_path.empty()) return false;
  const std::string_view owner = suspect_path.front();
  const auto attachments = target_attachment_relays(suspect.target);
  if (!attachments) return false;

  std::vector<suspicion_detail::AlternativeRank> alternatives;
  circuits_.for_each([&](const CircuitId& id, const Circuit& circuit) {
    if (id == suspect.circuit_id || route_eligibility(circuit, owner, suspect.target, *attachments)) return;
    alternatives.push_back(suspicion_detail::rank_alternative(circuit, suspect_path));
  });
  std::sort(alternatives.begin(), alternatives.end(),
            [](const auto& a, const auto& b) { return a.key() < b.key(); });

  const Instant cutoff = instant_before_or_same(now, health::RECENT_ACTIVITY_WINDOW);
  const bool recently_working = std::any_of(alternatives.begin(), alternatives.end(), [&](const auto& alternative) {
    return health_.inspect(alternative.id, [&](const health::CircuitHealth& record) {
      auto route = record.routes.find(suspect.target);
      return route != record.routes.end() && route->second.last_acknowledged_at &&
             *route->second.last_acknowledged_at >= cutoff;
    }).value_or(false);
  });
  for (std::size_t i = 0; i < std::min<std::size_t>(alternatives.size(), 2); ++i) {
    request_verification_with(alternatives[i].id, VerificationUrgency::Urgent);
  }
  return recently_working && exclude_target(suspect.circuit_id, suspect.target, now);
}

}  // namespace relay_lib::circuit
