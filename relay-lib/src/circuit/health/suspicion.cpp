// The suspicion scan: routes whose oldest counting attempt went unanswered past its
// deadline become suspect; their targets are backed off, their circuits re-verified, and
// traffic moves to a recently working alternative when one exists.

#include <algorithm>
#include <map>
#include <optional>
#include <tuple>
#include <utility>

#include "relay_lib/circuit/circuit_manager.hpp"

namespace relay_lib::circuit {
namespace suspicion_detail {

// One circuit eligible for a suspect's route, with what its resolution weighs.
struct Alternative {
  CircuitId id;
  std::vector<std::string> relays;  // path positions 1 and later
  bool measured = false;
  LatencyMicros latency = 0;
  bool recently_working = false;  // answered on the route within the recent-activity window
  bool excluded = false;          // excluded from the route's target during this pass
};

// How an alternative stands against the suspect's relays, before its own merits: a
// different first relay first, then fewer shared relays.
using Overlap = std::pair<bool, std::size_t>;

Overlap overlap(const std::vector<std::string>& alternative, const std::vector<std::string>& suspect) {
  const bool same_first = !alternative.empty() && !suspect.empty() && alternative.front() == suspect.front();
  std::size_t shared = 0;
  for (const std::string& relay : alternative) {
    if (std::find(suspect.begin(), suspect.end(), relay) != suspect.end()) ++shared;
  }
  return {same_first, shared};
}

// The first two alternatives by (overlap, own merits), walking them best merits first: a
// later one replaces a kept one only with a strictly smaller overlap, and the walk ends
// once two without any overlap are kept.
std::vector<const Alternative*> best_two(const std::vector<Alternative>& by_merit, const CircuitId& suspect,
                                         const std::vector<std::string>& suspect_relays) {
  constexpr Overlap NONE{false, 0};
  std::vector<std::pair<Overlap, const Alternative*>> kept;
  for (const Alternative& alternative : by_merit) {
    if (alternative.excluded || alternative.id == suspect) continue;
    const Overlap key = overlap(alternative.relays, suspect_relays);
    if (kept.size() == 2 && !(key < kept[1].first)) continue;
    if (kept.size() == 2) kept.pop_back();
    kept.insert(kept.begin() + (!kept.empty() && !(key < kept[0].first) ? 1 : 0), {key, &alternative});
    if (kept.size() == 2 && kept[1].first == NONE) break;
  }
  std::vector<const Alternative*> out;
  for (const auto& [key, alternative] : kept) out.push_back(alternative);
  return out;
}

}  // namespace suspicion_detail

// The eligible circuits of one (owner, target) route, gathered when a pass first resolves
// one of its suspects and kept for the pass: later suspects of the route weigh the same
// circuits, less those the pass excluded meanwhile (nothing else a pass does changes
// eligibility), so a pass costs one gathering per route instead of a pool walk per suspect.
struct CircuitManager::RouteAlternatives {
  std::vector<suspicion_detail::Alternative> by_merit;  // unmeasured first, then latency, then id
  std::size_t recently_working = 0;                     // of those not excluded
};

struct CircuitManager::SuspicionPass {
  std::map<std::pair<std::string, std::string>, std::optional<RouteAlternatives>> routes;
};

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
  SuspicionPass pass;
  for (SuspectRoute& suspect : suspects) {
    if (backed_off.insert(suspect.target).second) back_off_target(suspect.target, clock_.now());
    request_verification_with(suspect.circuit_id, VerificationUrgency::Urgent);
    suspect.excluded = resolve_suspect_route(suspect, now, pass);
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

bool CircuitManager::gather_alternatives(std::string_view owner, std::string_view target, Instant now,
                                         RouteAlternatives& into) const {
  const auto attachments = target_attachment_relays(target);
  if (!attachments) return false;
  // Only circuits that end at an attachment relay can be eligible.
  for (const CircuitId& id : circuits_ending_at(*attachments)) {
    circuits_.inspect(id, [&](const Circuit& circuit) {
      if (route_eligibility(circuit, owner, target, *attachments)) return;
      std::vector<std::string> relays = path_identities(circuit.path);
      relays.erase(relays.begin());
      into.by_merit.push_back({id, std::move(relays), circuit.latency_us.has_value(), circuit.latency_us.value_or(0)});
    });
  }
  const Instant cutoff = instant_before_or_same(now, health::RECENT_ACTIVITY_WINDOW);
  for (suspicion_detail::Alternative& alternative : into.by_merit) {
    alternative.recently_working = health_.inspect(alternative.id, [&](const health::CircuitHealth& record) {
      auto route = record.routes.find(target);
      return route != record.routes.end() && route->second.last_acknowledged_at &&
             *route->second.last_acknowledged_at >= cutoff;
    }).value_or(false);
    into.recently_working += alternative.recently_working;
  }
  std::sort(into.by_merit.begin(), into.by_merit.end(), [](const auto& a, const auto& b) {
    return std::tie(a.measured, a.latency, a.id) < std::tie(b.measured, b.latency, b.id);
  });
  return true;
}

bool CircuitManager::resolve_suspect_route(const SuspectRoute& suspect, Instant now, SuspicionPass& pass) {
  std::vector<std::string> suspect_relays;
  circuits_.inspect(suspect.circuit_id, [&](const Circuit& circuit) { suspect_relays = path_identities(circuit.path); });
  if (suspect_relays.empty()) return false;
  const std::string owner = suspect_relays.front();
  suspect_relays.erase(suspect_relays.begin());

  auto [entry, first] = pass.routes.try_emplace({owner, suspect.target});
  if (first) {
    RouteAlternatives gathered;
    if (gather_alternatives(owner, suspect.target, now, gathered)) entry->second = std::move(gathered);
  }
  if (!entry->second) return false;
  RouteAlternatives& route = *entry->second;

  // The suspect is no alternative to itself.
  auto self = std::find_if(route.by_merit.begin(), route.by_merit.end(),
                           [&](const auto& alternative) { return alternative.id == suspect.circuit_id; });
  const bool self_counted = self != route.by_merit.end() && !self->excluded && self->recently_working;
  const bool recently_working = route.recently_working > (self_counted ? 1U : 0U);
  for (const suspicion_detail::Alternative* alternative :
       suspicion_detail::best_two(route.by_merit, suspect.circuit_id, suspect_relays)) {
    request_verification_with(alternative->id, VerificationUrgency::Urgent);
  }
  if (!recently_working || !exclude_target(suspect.circuit_id, suspect.target, now)) return false;
  if (self != route.by_merit.end() && !self->excluded) {
    self->excluded = true;
    route.recently_working -= self->recently_working ? 1 : 0;
  }
  return true;
}

}  // namespace relay_lib::circuit
