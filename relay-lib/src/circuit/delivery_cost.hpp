#pragma once
// Comparing candidate circuits by the time a packet is expected to take to reach its
// recipient (first-hop mining plus circuit latency) against the recipient's staleness
// budget, with a noise margin: which candidate clearly replaces the leased one, which stay
// competitive, and when every route is too slow.

#include <span>
#include <vector>

#include "relay_lib/circuit/candidate.hpp"

namespace relay_lib::circuit::delivery_cost {

inline constexpr Duration MIN_COMPETITIVE_MARGIN = std::chrono::milliseconds(5);

// max(expected / 4, noise, 5 ms).
Duration competitive_margin(const DeliveryCost& cost);

// For a current circuit without a delivery cost: another, not held, candidate that asks at
// most an eighth of its work (least work, then lowest latency with unmeasured first, then
// smallest id); null when none qualifies.
const RouteCandidate* far_cheaper_work(const RouteCandidate& current,
                                       std::span<const RouteCandidate> candidates);

// For a current circuit with a delivery cost: the cheapest other, not held, candidate with
// a cost when it is within budget while the current one is not, or, in the same budget
// class, faster by more than the current cost's margin; null otherwise.
const RouteCandidate* cheaper_replacement(const RouteCandidate& current,
                                          std::span<const RouteCandidate> candidates);

// Keeps the candidates in the best one's budget class whose expected time is within the
// best's margin; leaves the list alone when any candidate has no cost.
void retain_competitive(std::vector<RouteCandidate>& candidates);

// Warns when even the cheapest of fully costed candidates exceeds the staleness budget.
void report_stale_ranking(std::span<const RouteCandidate> candidates);

}  // namespace relay_lib::circuit::delivery_cost
