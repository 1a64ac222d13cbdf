// Deciding which circuits the pool holds and building them: each maintenance pass expires,
// divides the capacity among the local identities, trims each to its share, plans new
// circuits over the relay graph, and plans again with replacement rights when the graph or
// the route quality changed since the last pass.

#include "circuit/maintenance.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "relay_lib/circuit/circuit_manager.hpp"

namespace relay_lib::circuit {
namespace maintenance {

void cover(CoverageMap& coverage, const NodePath& path) {
  if (path.size() < 2) return;
  TargetCoverage& entry = coverage[path.back().id];
  entry.first_hops.insert(path[1].id);
  for (std::size_t i = 2; i + 1 < path.size(); ++i) entry.inner_hops.insert(path[i].id);
}

bool shares_inner_hop(const CoverageMap& coverage, const NodePath& path) {
  if (path.size() <= 3 || coverage.empty()) return false;
  auto found = coverage.find(path.back().id);
  if (found == coverage.end() || found->second.inner_hops.empty()) return false;
  for (std::size_t i = 2; i + 1 < path.size(); ++i) {
    if (found->second.inner_hops.contains(path[i].id)) return true;
  }
  return false;
}

}  // namespace maintenance

namespace maintenance_detail {

std::vector<std::string> sorted_unique(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

routing::flow_net::IdentitySet as_set(const std::vector<std::string>& ids) { return {ids.begin(), ids.end()}; }

}  // namespace maintenance_detail

std::uint64_t CircuitManager::minimum_edge_capacity() const {
  const double bps = config_->routing.min_required_bps;
  if (std::isnan(bps) || bps <= 0) return 0;
  if (bps >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(bps);
}

void CircuitManager::maintain_circuits_for_identities(std::span<const std::string> identities) {
  const std::vector<std::string> sorted =
      maintenance_detail::sorted_unique(std::vector<std::string>(identities.begin(), identities.end()));
  const std::size_t n = sorted.size();
  set_local_identity_count(n);

  std::uint64_t tick = maintenance_tick_.load(std::memory_order_acquire);
  while (tick != std::numeric_limits<std::uint64_t>::max() &&
         !maintenance_tick_.compare_exchange_weak(tick, tick + 1, std::memory_order_acq_rel)) {
  }
  if (tick != std::numeric_limits<std::uint64_t>::max()) ++tick;
  expire_circuits(tick);
  if (n == 0) return;

  // The first identities in text order take the remainder, one circuit each.
  const std::size_t capacity = effective_circuit_capacity();
  const std::size_t base = capacity / n;
  const std::size_t extra = capacity % n;
  const auto quota = [&](std::size_t position) { return base + (position < extra ? 1 : 0); };
  for (std::size_t j = 0; j < n; ++j) trim_identity_circuits(sorted[j], quota(j));
  for (std::size_t j = 0; j < n; ++j) build_available_circuits_up_to(sorted[j], quota(j));

  const std::pair<std::uint64_t, std::uint64_t> generations{current_topology_generation(),
                                                            current_quality_generation()};
  PlanningState previous;
  {
    std::lock_guard guard(planning_state_lock_);
    previous = std::exchange(planning_state_, generations);
  }
  if (previous == generations) return;
  for (std::size_t j = 0; j < n; ++j) build_available_circuits_with_owner_limit(sorted[j], quota(j), true);
}

void CircuitManager::build_available_circuits_up_to(std::string_view owner, std::size_t limit) {
  if (identity_circuit_count(owner) < limit) build_available_circuits_with_owner_limit(owner, limit, false);
}

std::optional<NodePath> CircuitManager::plan_path(const FlowNetwork& graph, std::string_view owner,
                                                  std::string_view terminal, const IdentitySet& first_hops,
                                                  const IdentitySet* excluded,
                                                  const std::vector<std::vector<std::string>>& avoided) const {
  auto ids = graph.calculate_path_with_first_hops(owner, terminal, minimum_edge_capacity(), max_hops(), &first_hops,
                                                  excluded);
  if (!ids || ids->size() < 2 || ids->size() - 1 < min_hops()) return std::nullopt;
  if (std::find(avoided.begin(), avoided.end(), *ids) != avoided.end()) return std::nullopt;
  NodePath path;
  path.reserve(ids->size());
  for (const std::string& id : *ids) {
    const Node* node = graph.node(id);
    if (node == nullptr) return std::nullopt;
    path.push_back(*node);
  }
  if (!relay_difficulties_.has_relay_fallback(path[1].id)) return std::nullopt;
  return path;
}

std::uint64_t CircuitManager::build_available_circuits_with_owner_limit(std::string_view owner, std::size_t limit,
                                                                        bool replanning) {
  const std::size_t capacity = effective_circuit_capacity();
  const auto owner_full = [&] { return identity_circuit_count(owner) >= limit || pool_size() >= capacity; };
  if (!replanning && owner_full()) return current_topology_generation();

  std::vector<NodePath> queue;
  {
    std::shared_lock graph_guard(relay_graph_lock_);
    const FlowNetwork& graph = relay_graph_;
    const std::vector<std::string> first_hop_list =
        maintenance_detail::sorted_unique(relay_difficulties_.relays_with_fallback());
    const IdentitySet first_hops = maintenance_detail::as_set(first_hop_list);

    std::vector<std::string> terminals;
    if (pool_size() < capacity) {
      for (const Node& relay : graph.get_all_relays()) terminals.push_back(relay.id);
    } else {
      for (const std::string& relay : first_hop_list) {
        if (graph.node(relay) != nullptr) terminals.push_back(relay);
      }
    }
    std::erase_if(terminals, [&](const std::string& id) { return id == owner || !graph.is_routable(id); });
    std::sort(terminals.begin(), terminals.end());

    // At most two searches per unit of capacity beyond the coverage phase.
    constexpr std::size_t WORD_MAX = std::numeric_limits<std::size_t>::max();
    const std::size_t doubled = capacity > WORD_MAX / 2 ? WORD_MAX : 2 * capacity;
    const std::size_t budget = terminals.size() > WORD_MAX - doubled ? WORD_MAX : terminals.size() + doubled;
    std::size_t attempts = terminals.size();

    std::vector<std::vector<std::string>> avoided;
    maintenance::CoverageMap coverage;
    circuits_.for_each([&](const CircuitId& id, const Circuit& circuit) {
      if (circuit.path.empty() || circuit.owner() != owner) return;
      const bool quarantined = health_.inspect(id, [](const health::CircuitHealth& h) { return h.quarantined(); })
                                   .value_or(false);
      if (circuit.retiring() || quarantined) {
        avoided.push_back(path_identities(circuit.path));
      } else if (circuit.verified_targets->contains(owner)) {
        maintenance::cover(coverage, circuit.path);
      }
    });

    // Coverage: one circuit to every terminal not reached yet.
    for (const std::string& terminal : terminals) {
      if (coverage.contains(terminal)) continue;
      if (auto path = plan_path(graph, owner, terminal, first_hops, nullptr, avoided)) {
        maintenance::cover(coverage, *path);
        queue.push_back(std::move(*path));
      }
    }

    // Diversity: a second first hop per terminal, through other inner relays if possible.
    bool exhausted = false;
    for (const std::string& terminal : terminals) {
      std::optional<NodePath> fallback;
      for (const std::string& first_hop : first_hop_list) {
        const auto covered = coverage.find(terminal);
        const maintenance::TargetCoverage* c = covered == coverage.end() ? nullptr : &covered->second;
        if (c != nullptr && (c->first_hops.size() >= 2 || (c->first_hops.size() == 1 && c->first_hops.contains(first_hop)))) {
          continue;
        }
        if (attempts >= budget) {
          exhausted = true;
          break;
        }
        const IdentitySet only{first_hop};
        auto path = plan_path(graph, owner, terminal, only, c != nullptr ? &c->inner_hops : nullptr, avoided);
        if (!path) path = plan_path(graph, owner, terminal, only, nullptr, avoided);
        if (path) {
          if (!maintenance::shares_inner_hop(coverage, *path)) {
            maintenance::cover(coverage, *path);
            queue.push_back(std::move(*path));
          } else if (!fallback) {
            fallback = std::move(path);
          }
        }
        ++attempts;
      }
      if (exhausted) break;
      const auto covered = coverage.find(terminal);
      if (covered != coverage.end() && covered->second.first_hops.size() >= 2) continue;
      if (fallback) {
        maintenance::cover(coverage, *fallback);
        queue.push_back(std::move(*fallback));
      }
    }
  }

  for (NodePath& path : queue) {
    if (!replanning && owner_full()) break;
    add_circuit_inner(std::move(path), InsertionKind::planned(replanning));
  }
  return current_topology_generation();
}

std::optional<CircuitId> CircuitManager::build_circuit_to(std::string_view source, std::string_view terminal) {
  std::shared_lock graph_guard(relay_graph_lock_);
  const FlowNetwork& graph = relay_graph_;
  const IdentitySet first_hops = maintenance_detail::as_set(relay_difficulties_.relays_with_fallback());
  auto ids = graph.calculate_path_with_first_hops(source, terminal, minimum_edge_capacity(), max_hops(), &first_hops,
                                                  nullptr);
  if (!ids || ids->size() - 1 < min_hops()) return std::nullopt;
  NodePath path;
  for (std::size_t i = 0; i < ids->size(); ++i) {
    const Node* node = graph.node((*ids)[i]);
    if (node == nullptr || (i > 0 && !graph.is_routable(node->id))) return std::nullopt;
    path.push_back(*node);
  }
  if (path.size() < 2 || !relay_difficulties_.has_relay_fallback(path[1].id)) return std::nullopt;
  // The graph stays read-locked across the insertion: graph, then insertion lock.
  return add_circuit_inner(std::move(path), InsertionKind::targeted());
}

}  // namespace relay_lib::circuit
