#include "relay_lib/circuit/balance.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <vector>

namespace relay_lib::circuit::balance {
namespace balance_detail {

constexpr Weight WEIGHT_LIMIT = std::numeric_limits<Weight>::max();

Weight saturating_sum(Weight a, Weight b) {
  Weight out;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? WEIGHT_LIMIT : std::numeric_limits<Weight>::min();
  return out;
}

Weight weight_of(std::uint64_t min_work, std::uint64_t work) {
  const auto share = static_cast<unsigned __int128>(min_work) * MAX_WEIGHT / std::max<std::uint64_t>(work, 1);
  return static_cast<Weight>(std::clamp<unsigned __int128>(share, 1, MAX_WEIGHT));
}

// Ties of the current weight go to the lower latency (unmeasured counts as the largest),
// then to the smaller id.
bool wins_tie(const RouteCandidate& challenger, const RouteCandidate& holder) {
  const bool challenger_measured = challenger.latency_us.has_value();
  const bool holder_measured = holder.latency_us.has_value();
  if (challenger_measured != holder_measured) return challenger_measured;
  if (challenger_measured && *challenger.latency_us != *holder.latency_us) {
    return *challenger.latency_us < *holder.latency_us;
  }
  return challenger.circuit_id < holder.circuit_id;
}

}  // namespace balance_detail

std::optional<CircuitId> SmoothWeightedRoutes::select(std::span<const RouteCandidate> candidates) {
  if (candidates.empty()) return std::nullopt;
  std::uint64_t min_work = std::numeric_limits<std::uint64_t>::max();
  std::unordered_set<CircuitId, CircuitIdHash> listed;
  for (const RouteCandidate& candidate : candidates) {
    min_work = std::min(min_work, candidate.authenticated_work);
    listed.insert(candidate.circuit_id);
  }
  std::erase_if(current_weights_, [&](const auto& entry) { return !listed.contains(entry.first); });

  std::vector<Weight> weights;
  weights.reserve(candidates.size());
  Weight total = 0;
  for (const RouteCandidate& candidate : candidates) {
    weights.push_back(balance_detail::weight_of(min_work, candidate.authenticated_work));
    total = balance_detail::saturating_sum(total, weights.back());
  }
  const Weight bound = balance_detail::saturating_sum(total, total);

  std::size_t chosen = 0;
  Weight chosen_weight = 0;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    Weight& current = current_weights_[candidates[i].circuit_id];
    current = balance_detail::saturating_sum(std::clamp(current, -bound, bound), weights[i]);
    if (i == 0 || current > chosen_weight ||
        (current == chosen_weight && balance_detail::wins_tie(candidates[i], candidates[chosen]))) {
      chosen = i;
      chosen_weight = current;
    }
  }
  Weight& winner = current_weights_[candidates[chosen].circuit_id];
  winner = balance_detail::saturating_sum(winner, -total);
  return candidates[chosen].circuit_id;
}

Weight SmoothWeightedRoutes::current_weight(const CircuitId& id) const {
  auto found = current_weights_.find(id);
  return found == current_weights_.end() ? 0 : found->second;
}

}  // namespace relay_lib::circuit::balance
