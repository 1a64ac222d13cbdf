#pragma once
// A circuit as route selection ranks it: its latency, the proof-of-work its first hop
// demands for the payload, its expected delivery cost and whether a past quarantine still
// holds it back. Balancing, the delivery-cost rules and the lease change records share it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "relay_lib/circuit/time_math.hpp"
#include "relay_lib/circuit/types.hpp"

namespace relay_lib::circuit {

// A recipient drops what arrives later than this after it was mined for; compared
// strictly, so exactly 7 s is within budget.
inline constexpr Duration STALENESS_BUDGET = std::chrono::seconds(7);
inline constexpr std::uint64_t STALENESS_BUDGET_MS = 7'000;

struct DeliveryCost {
  bool exceeds_staleness_budget = false;
  Duration expected{};  // mining time plus circuit latency
  Duration noise{};     // 4 x the circuit's round-trip variance once it is measured enough

  static DeliveryCost from(Duration expected, Duration noise) {
    return {expected > STALENESS_BUDGET, expected, noise};
  }

  bool operator==(const DeliveryCost&) const = default;
};

// Delivery order: within budget first, then shorter expected time, then less noise.
bool delivery_less(const DeliveryCost& a, const DeliveryCost& b);

// The ranking data of a candidate without its circuit id.
struct CandidateScore {
  std::optional<LatencyMicros> latency_us;
  std::uint64_t authenticated_work = 0;
  std::size_t relay_hops = 0;
  bool verified = false;
  bool held = false;
  std::optional<DeliveryCost> delivery;

  bool operator==(const CandidateScore&) const = default;
};

struct RouteCandidate {
  std::optional<LatencyMicros> latency_us;
  CircuitId circuit_id;
  std::optional<DeliveryCost> delivery;
  std::uint64_t authenticated_work = 0;  // t_cost x m_cost x 2^n_bits, saturating
  std::size_t relay_hops = 0;
  bool verified = false;
  bool held = false;  // a quarantine not yet worked off by a verification

  CandidateScore score() const { return {latency_us, authenticated_work, relay_hops, verified, held, delivery}; }
};

// Debug forms: the type name and its fields in braces, optional values as Some(..) or None.
std::string debug_string(const DeliveryCost& cost);
std::string debug_string(const CandidateScore& score);
// A duration with its largest fitting unit: "7s", "74.999ms", "20µs", "0ns".
std::string debug_duration(Duration duration);

}  // namespace relay_lib::circuit
