#pragma once
// Smooth weighted round robin over the competitive circuits of one route: each circuit is
// weighted by how little proof-of-work it asks (the least demanding get 1,000,000), and
// successive selections interleave in proportion to the weights.

#include <optional>
#include <span>
#include <unordered_map>

#include "relay_lib/circuit/candidate.hpp"

namespace relay_lib::circuit::balance {

__extension__ typedef __int128 Weight;

inline constexpr std::uint64_t MAX_WEIGHT = 1'000'000;

// The balancing state of one route; the caller holds the route's mutex around select().
class SmoothWeightedRoutes {
 public:
  // The chosen circuit over the candidates in the order given (route selection sorts them
  // by id); none for an empty list, which leaves the state untouched.
  std::optional<CircuitId> select(std::span<const RouteCandidate> candidates);

  // The current weight of a circuit (0 when it has none).
  Weight current_weight(const CircuitId& id) const;

 private:
  std::unordered_map<CircuitId, Weight, CircuitIdHash> current_weights_;
};

}  // namespace relay_lib::circuit::balance
