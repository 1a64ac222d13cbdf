// Target circuit selection: which pooled circuit carries an (owner, target) route. The
// cached lease is reused while nothing changed; otherwise it is kept, or switched with
// hysteresis (at once only for a dominating candidate of a never-switched lease, else
// after two confirmations 10 s apart), or replaced by a fresh, balanced ranking.

#include <algorithm>
#include <limits>
#include <tuple>

#include "circuit/delivery_cost.hpp"
#include "relay_lib/circuit/circuit_manager.hpp"
#include "relay_lib/pow/difficulty_scaler.hpp"

namespace relay_lib::circuit {
namespace selection_detail {

bool contains_text(std::span<const std::string> texts, std::string_view text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// t_cost x m_cost x 2^n_bits, saturating at the largest u64.
std::uint64_t authenticated_work(const pow::Difficulty& difficulty) {
  constexpr pow::Work LIMIT = std::numeric_limits<std::uint64_t>::max();
  const pow::Work costs = pow::Work(difficulty.t_cost) * pow::Work(difficulty.m_cost);
  if (costs == 0) return 0;
  if (difficulty.n_bits >= 64 || costs > (LIMIT >> difficulty.n_bits)) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(costs << difficulty.n_bits);
}

Duration latency_duration(LatencyMicros micros) {
  const auto limit = static_cast<LatencyMicros>(DURATION_MAX.count() / 1'000);
  return micros >= limit ? DURATION_MAX : Duration(static_cast<Duration::rep>(micros) * 1'000);
}

LatencyMicros saturating_product(LatencyMicros value, unsigned factor) {
  constexpr LatencyMicros LIMIT = ~LatencyMicros(0);
  return value > LIMIT / factor ? LIMIT : value * factor;
}

// A is verified, not held, no longer and no costlier than B, and faster by at least 20 ms
// and by more than a quarter.
bool dominates(const RouteCandidate& a, const RouteCandidate& b) {
  if (!a.verified || !b.verified || a.held || a.relay_hops > b.relay_hops) return false;
  if (a.authenticated_work > b.authenticated_work || !a.latency_us || !b.latency_us) return false;
  const LatencyMicros gain = *b.latency_us > *a.latency_us ? *b.latency_us - *a.latency_us : 0;
  return gain >= DOMINANCE_MIN_GAIN_US && saturating_product(*a.latency_us, 100) < saturating_product(*b.latency_us, 75);
}

const RouteCandidate* find_candidate(std::span<const RouteCandidate> candidates, const CircuitId& id) {
  auto found = std::find_if(candidates.begin(), candidates.end(), [&](const RouteCandidate& c) { return c.circuit_id == id; });
  return found == candidates.end() ? nullptr : &*found;
}

// Without a delivery cost: a far cheaper candidate, else the fastest dominating one.
const RouteCandidate* replacement_without_cost(const RouteCandidate& current,
                                               std::span<const RouteCandidate> candidates) {
  if (const RouteCandidate* cheaper = delivery_cost::far_cheaper_work(current, candidates)) return cheaper;
  const RouteCandidate* best = nullptr;
  for (const RouteCandidate& candidate : candidates) {
    if (!dominates(candidate, current)) continue;
    if (best == nullptr ||
        std::tie(*candidate.latency_us, candidate.authenticated_work, candidate.circuit_id) <
            std::tie(*best->latency_us, best->authenticated_work, best->circuit_id)) {
      best = &candidate;
    }
  }
  return best;
}

// How much a candidate's path shares with the previous lease's path: the same first relay,
// then the number of its relays on that path, the previous exit relay counting twice. A
// candidate that left the pool ranks last.
using DisjointnessKey = std::pair<bool, std::uint64_t>;

DisjointnessKey disjointness(const std::optional<NodePath>& path, const NodePath& previous) {
  if (!path) return {true, std::numeric_limits<std::uint64_t>::max()};
  const auto first_relay = [](const NodePath& p) -> std::optional<std::string_view> {
    if (p.size() < 2) return std::nullopt;
    return std::string_view(p[1].id);
  };
  std::uint64_t overlap = 0;
  for (std::size_t i = 1; i < path->size(); ++i) {
    const std::string& id = (*path)[i].id;
    const bool shared = std::any_of(previous.begin() + std::min<std::size_t>(1, previous.size()), previous.end(),
                                    [&](const Node& node) { return node.id == id; });
    if (shared) overlap += id == previous.back().id ? 2 : 1;
  }
  return {first_relay(*path) == first_relay(previous), overlap};
}

}  // namespace selection_detail

std::optional<route::RouteIneligibility> CircuitManager::route_routability(
    const Circuit& circuit, std::string_view owner, std::span<const std::string> attachments) const {
  using route::RouteIneligibility;
  if (circuit.retiring()) return RouteIneligibility::Draining;
  if (circuit.path.size() < 2) return RouteIneligibility::MissingRelayHop;
  if (circuit.owner() != owner) return RouteIneligibility::OwnerMismatch;
  if (!selection_detail::contains_text(attachments, circuit.terminal())) return RouteIneligibility::TargetAttachmentMismatch;
  if (!relay_difficulties_.has_relay_fallback(circuit.path[1].id)) return RouteIneligibility::MissingRelayDifficultyPolicy;
  return std::nullopt;
}

std::optional<route::RouteIneligibility> CircuitManager::route_eligibility(
    const Circuit& circuit, std::string_view owner, std::string_view target,
    std::span<const std::string> attachments) const {
  if (auto reason = route_routability(circuit, owner, attachments)) return reason;
  if (!circuit.verified_targets->contains(owner)) return route::RouteIneligibility::OwnerUnverified;
  const bool unusable = health_.inspect(circuit.id, [&](const health::CircuitHealth& record) {
    return record.quarantined() || record.exclusions.find(target) != record.exclusions.end();
  }).value_or(false);
  if (unusable) return route::RouteIneligibility::HealthUnusable;
  return std::nullopt;
}

std::optional<route::RouteIneligibility> CircuitManager::pooled_eligibility(const CircuitId& id,
                                                                           const TargetRouteRequest& request) const {
  auto reason = circuits_.inspect(id, [&](const Circuit& circuit) {
    return route_eligibility(circuit, request.owner, request.target, request.attachments);
  });
  return reason ? *reason : route::RouteIneligibility::MissingCircuit;
}

std::vector<RouteCandidate> CircuitManager::route_candidates(const TargetRouteRequest& request) const {
  std::vector<RouteCandidate> candidates;
  circuits_.for_each([&](const CircuitId& id, const Circuit& circuit) {
    if (route_eligibility(circuit, request.owner, request.target, request.attachments) || circuit.path.size() < 2) {
      return;
    }
    const auto policy = first_hop_policy(circuit.path[1].id, request.owner);
    if (!policy) return;
    const pow::Difficulty difficulty = pow::effective_relay_difficulty(request.difficulty, policy->difficulty,
                                                                       policy->work_quantum, request.payload_bytes);
    RouteCandidate candidate{std::nullopt, id, std::nullopt, selection_detail::authenticated_work(difficulty),
                             circuit.path.size() - 1, true, false};
    if (circuit.latency_us && *circuit.latency_us <= std::numeric_limits<std::uint64_t>::max()) {
      candidate.latency_us = circuit.latency_us;
    }
    Duration noise{};
    health_.inspect(id, [&](const health::CircuitHealth& record) {
      if (record.rtt && record.verification_count >= 4) noise = saturating_mul(record.rtt->variance, 4);
      candidate.held = record.quarantine_count != 0;
    });
    const auto mining = expected_mining_time(difficulty);
    if (mining && candidate.latency_us) {
      candidate.delivery =
          DeliveryCost::from(saturating_add(*mining, selection_detail::latency_duration(*candidate.latency_us)), noise);
    }
    candidates.push_back(std::move(candidate));
  });
  return candidates;
}

std::expected<std::vector<std::string>, CircuitError> CircuitManager::target_attachment_relays(
    std::string_view target) const {
  std::vector<std::string> relays = read_relay_graph([&](const FlowNetwork& graph) {
    std::vector<std::string> out;
    // Links of an identity the graph holds no record of attach it nowhere.
    if (graph.node(target) == nullptr) return out;
    if (const auto* edges = graph.edges(target)) {
      for (const auto& edge : *edges) {
        if (graph.is_relay(edge.to) && graph.is_routable(edge.to)) out.push_back(edge.to);
      }
    }
    return out;
  });
  std::sort(relays.begin(), relays.end());
  relays.erase(std::unique(relays.begin(), relays.end()), relays.end());
  return relays;
}

std::expected<void, CircuitError> CircuitManager::validate_target_circuit_hint(
    const CircuitId& id, std::span<const std::string> attachments) const {
  const auto path = get_circuit(id);
  if (!path) return std::unexpected(CircuitError(CircuitError::Kind::HintInactive, id.to_string()));
  if (path->empty()) return std::unexpected(CircuitError(CircuitError::Kind::HintNoTerminal, id.to_string()));
  if (!selection_detail::contains_text(attachments, path->back().id)) {
    return std::unexpected(CircuitError(CircuitError::Kind::HintNotAttached, id.to_string()));
  }
  return {};
}

bool CircuitManager::lease_current(const route::RouteLease& lease, std::uint64_t topology,
                                   std::uint64_t quality) const {
  return lease.topology_generation == topology && lease.quality_generation == quality &&
         (!lease.stable_until || *lease.stable_until > clock_.now());
}

CircuitError CircuitManager::no_route_failure(const TargetRouteRequest& request) {
  std::uint64_t awaiting = 0;
  std::uint64_t skipped = 0;
  for (const RoutableCircuit& circuit : request_route_verification(request.owner, request.attachments)) {
    const bool unusable = health_.inspect(circuit.circuit_id, [&](const health::CircuitHealth& record) {
      return record.quarantined() || record.exclusions.find(request.target) != record.exclusions.end();
    }).value_or(false);
    if (unusable) {
      ++skipped;
    } else if (!circuit.verified_for_owner) {
      ++awaiting;
      request_verification_with(circuit.circuit_id, VerificationUrgency::Routine);
    }
  }
  CircuitError error(CircuitError::Kind::NoVerifiedCircuit);
  error.count = awaiting;
  error.skipped = skipped;
  return error;
}

std::expected<route::RouteLease, CircuitError> CircuitManager::select_or_build_target_circuit(
    const TargetRouteRequest& request, std::optional<route::RouteLease> hint) {
  const std::uint64_t topology = current_topology_generation();
  const std::uint64_t quality = current_quality_generation();
  if (hint && lease_current(*hint, topology, quality) && !pooled_eligibility(hint->circuit_id, request)) {
    return std::move(*hint);
  }
  const route::RouteKey key = route::route_key(request.owner, request.target);

  const auto slot = smooth_weighting_.get_or_insert_with(key, [] { return std::make_shared<SmoothWeightingSlot>(); });
  std::unique_lock guard(slot->lock);
  std::optional<route::RouteLease> cached = route_leases_.get(key);
  std::optional<route::RouteIneligibility> cached_reason;
  if (cached) {
    cached_reason = pooled_eligibility(cached->circuit_id, request);
    // The common case: the cached lease as it is, with no ranking and no publication.
    if (!cached_reason && lease_current(*cached, topology, quality)) return std::move(*cached);
  }
  auto published = select_locked(request, key, slot->routes, CachedLease{std::move(cached), cached_reason},
                                 topology, quality, clock_.now());
  // The change is logged once the balancing mutex is released.
  guard.unlock();
  if (!published) return std::unexpected(std::move(published.error()));
  return std::move(*published).observe(clock_);
}

std::expected<route::RoutePublication, CircuitError> CircuitManager::select_locked(
    const TargetRouteRequest& request, const route::RouteKey& key, balance::SmoothWeightedRoutes& balance,
    CachedLease cached, std::uint64_t topology, std::uint64_t quality, Instant now) {
  using route::RouteChangeReason;
  using route::RouteLease;

  // A cached lease whose circuit still carries the route is kept or switched; any other
  // is the prior lease of a fresh ranking.
  std::optional<RouteLease> valid;
  std::optional<RouteLease> prior;
  const std::optional<route::RouteIneligibility> prior_reason = cached.ineligibility;
  if (cached.lease) {
    if (prior_reason) {
      prior = std::move(cached.lease);
    } else {
      valid = std::move(cached.lease);
    }
  }

  std::vector<RouteCandidate> candidates = route_candidates(request);
  if (valid) {
    const RouteCandidate* current = selection_detail::find_candidate(candidates, valid->circuit_id);
    const std::optional<Instant> hold_deadline =
        valid->switched_at ? std::optional(instant_after(*valid->switched_at, ROUTE_SWITCH_HOLD)) : std::nullopt;
    const bool hold_expired = !hold_deadline || now >= *hold_deadline;
    const RouteCandidate* replacement = nullptr;
    if (current != nullptr) {
      replacement = current->delivery ? delivery_cost::cheaper_replacement(*current, candidates)
                                      : selection_detail::replacement_without_cost(*current, candidates);
    }
    delivery_cost::report_stale_ranking(candidates);

    RouteLease kept = *valid;
    kept.topology_generation = topology;
    kept.quality_generation = quality;
    if (replacement == nullptr) {
      kept.stable_until.reset();
      kept.pending.reset();
      return publish_route_lease(key, std::move(kept), std::nullopt);
    }
    const auto switch_to = [&](RouteChangeReason reason) {
      return publish_route_lease(key, RouteLease::switched(replacement->circuit_id, topology, quality, now),
                                 route::RouteChangeRequest{reason, std::nullopt, *valid, current->score(),
                                                           replacement->score()});
    };
    if (!valid->switched_at && selection_detail::dominates(*replacement, *current)) {
      return switch_to(RouteChangeReason::InitialDominance);
    }
    if (!hold_expired) {
      kept.stable_until = hold_deadline;
      return publish_route_lease(key, std::move(kept), std::nullopt);
    }
    route::PendingSwitch pending{replacement->circuit_id, now, 1};
    if (valid->pending && valid->pending->circuit_id == replacement->circuit_id) {
      pending = *valid->pending;
      pending.confirmations = saturating_increment(pending.confirmations);
      if (pending.confirmations >= 2 && now >= instant_after(pending.first_seen, ROUTE_SWITCH_HOLD)) {
        return switch_to(RouteChangeReason::SustainedImprovement);
      }
    }
    kept.stable_until = std::max(instant_after(pending.first_seen, ROUTE_SWITCH_HOLD), now);
    kept.pending = pending;
    return publish_route_lease(key, std::move(kept), std::nullopt);
  }

  if (candidates.empty()) {
    for (const std::string& relay : request.attachments) build_circuit_to(request.owner, relay);
    candidates = route_candidates(request);
    if (candidates.empty()) return std::unexpected(no_route_failure(request));
  }

  // Fresh ranking: fewest relay hops, undominated, away from the prior lease's path,
  // competitive, then balanced by work in id order.
  const std::size_t fewest = std::min_element(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
                               return a.relay_hops < b.relay_hops;
                             })->relay_hops;
  std::erase_if(candidates, [&](const RouteCandidate& c) { return c.relay_hops != fewest; });
  std::vector<RouteCandidate> undominated;
  for (const RouteCandidate& c : candidates) {
    const bool dominated = std::any_of(candidates.begin(), candidates.end(),
                                       [&](const RouteCandidate& other) { return selection_detail::dominates(other, c); });
    if (!dominated) undominated.push_back(c);
  }
  candidates = std::move(undominated);

  if (prior) {
    if (const auto prior_path = get_circuit(prior->circuit_id)) {
      std::vector<selection_detail::DisjointnessKey> keys;
      for (const RouteCandidate& c : candidates) {
        keys.push_back(selection_detail::disjointness(get_circuit(c.circuit_id), *prior_path));
      }
      const selection_detail::DisjointnessKey best = *std::min_element(keys.begin(), keys.end());
      std::vector<RouteCandidate> kept;
      for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (keys[i] == best) kept.push_back(std::move(candidates[i]));
      }
      candidates = std::move(kept);
    }
  }
  delivery_cost::report_stale_ranking(candidates);
  delivery_cost::retain_competitive(candidates);
  std::sort(candidates.begin(), candidates.end(),
            [](const RouteCandidate& a, const RouteCandidate& b) { return a.circuit_id < b.circuit_id; });

  const auto chosen = balance.select(candidates);
  if (!chosen) return std::unexpected(CircuitError(CircuitError::Kind::BalancerEmpty));
  const auto selected = std::lower_bound(candidates.begin(), candidates.end(), *chosen,
                                         [](const RouteCandidate& c, const CircuitId& id) { return c.circuit_id < id; });
  route::RouteChangeRequest change{prior ? RouteChangeReason::IneligiblePrior : RouteChangeReason::InitialNoPrior,
                                   prior ? prior_reason : std::nullopt, prior, std::nullopt, selected->score()};
  return publish_route_lease(key, RouteLease::create(*chosen, topology, quality), std::move(change));
}

}  // namespace relay_lib::circuit
