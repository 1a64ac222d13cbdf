#include "circuit/delivery_cost.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <tuple>

#include "platform/log.hpp"

namespace relay_lib::circuit::delivery_cost {
namespace delivery_cost_detail {

constexpr std::string_view LOG_TARGET = "relay_lib::circuit::delivery_cost";

bool all_costed(std::span<const RouteCandidate> candidates) {
  return std::all_of(candidates.begin(), candidates.end(), [](const RouteCandidate& c) { return c.delivery.has_value(); });
}

// The first candidate with the smallest cost in delivery order.
const RouteCandidate* cheapest(std::span<const RouteCandidate> candidates) {
  const RouteCandidate* best = nullptr;
  for (const RouteCandidate& candidate : candidates) {
    if (best == nullptr || delivery_less(*candidate.delivery, *best->delivery)) best = &candidate;
  }
  return best;
}

bool replaceable_by(const RouteCandidate& current, const RouteCandidate& candidate) {
  return candidate.circuit_id != current.circuit_id && !candidate.held;
}

}  // namespace delivery_cost_detail

Duration competitive_margin(const DeliveryCost& cost) {
  return std::max({cost.expected / 4, cost.noise, MIN_COMPETITIVE_MARGIN});
}

const RouteCandidate* far_cheaper_work(const RouteCandidate& current, std::span<const RouteCandidate> candidates) {
  const RouteCandidate* best = nullptr;
  const auto key = [](const RouteCandidate& c) {
    // Unmeasured latency sorts before any measurement.
    return std::make_tuple(c.authenticated_work, c.latency_us.has_value(), c.latency_us.value_or(0), c.circuit_id);
  };
  for (const RouteCandidate& candidate : candidates) {
    if (!delivery_cost_detail::replaceable_by(current, candidate)) continue;
    const std::uint64_t eightfold = candidate.authenticated_work > std::numeric_limits<std::uint64_t>::max() / 8
                                        ? std::numeric_limits<std::uint64_t>::max()
                                        : candidate.authenticated_work * 8;
    if (eightfold > current.authenticated_work) continue;
    if (best == nullptr || key(candidate) < key(*best)) best = &candidate;
  }
  return best;
}

const RouteCandidate* cheaper_replacement(const RouteCandidate& current, std::span<const RouteCandidate> candidates) {
  if (!current.delivery) return nullptr;
  const RouteCandidate* best = nullptr;
  for (const RouteCandidate& candidate : candidates) {
    if (!delivery_cost_detail::replaceable_by(current, candidate) || !candidate.delivery) continue;
    if (best == nullptr || delivery_less(*candidate.delivery, *best->delivery) ||
        (*candidate.delivery == *best->delivery && candidate.circuit_id < best->circuit_id)) {
      best = &candidate;
    }
  }
  if (best == nullptr) return nullptr;
  const DeliveryCost& now = *current.delivery;
  const DeliveryCost& then = *best->delivery;
  if (now.exceeds_staleness_budget != then.exceeds_staleness_budget) {
    return then.exceeds_staleness_budget ? nullptr : best;
  }
  return saturating_add(then.expected, competitive_margin(now)) < now.expected ? best : nullptr;
}

void retain_competitive(std::vector<RouteCandidate>& candidates) {
  if (candidates.empty() || !delivery_cost_detail::all_costed(candidates)) return;
  const DeliveryCost best = *delivery_cost_detail::cheapest(candidates)->delivery;
  const Duration limit = saturating_add(best.expected, competitive_margin(best));
  std::erase_if(candidates, [&](const RouteCandidate& c) {
    return c.delivery->exceeds_staleness_budget != best.exceeds_staleness_budget || c.delivery->expected > limit;
  });
}

void report_stale_ranking(std::span<const RouteCandidate> candidates) {
  if (candidates.empty() || !delivery_cost_detail::all_costed(candidates)) return;
  const DeliveryCost& best = *delivery_cost_detail::cheapest(candidates)->delivery;
  if (!best.exceeds_staleness_budget) return;
  const auto expected_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(best.expected).count());
  VLOG_WARN(delivery_cost_detail::LOG_TARGET,
            "every eligible circuit exceeds the recipient staleness budget; routing through the cheapest",
            {"expected_ms", expected_ms}, {"budget_ms", STALENESS_BUDGET_MS});
}

}  // namespace relay_lib::circuit::delivery_cost
