#include "relay_lib/circuit/candidate.hpp"

#include <tuple>

namespace relay_lib::circuit {
namespace candidate_detail {

std::string with_fraction(std::int64_t whole, std::int64_t fraction, int digits, std::string_view unit) {
  std::string text = std::to_string(whole);
  if (fraction != 0) {
    std::string decimals = std::to_string(fraction);
    decimals.insert(0, static_cast<std::size_t>(digits) - decimals.size(), '0');
    while (!decimals.empty() && decimals.back() == '0') decimals.pop_back();
    text += "." + decimals;
  }
  text += unit;
  return text;
}

template <class T, class Format>
std::string optional_debug(const std::optional<T>& value, Format&& format) {
  return value ? "Some(" + format(*value) + ")" : std::string("None");
}

std::string flag(bool value) { return value ? "true" : "false"; }

}  // namespace candidate_detail

bool delivery_less(const DeliveryCost& a, const DeliveryCost& b) {
  return std::tie(a.exceeds_staleness_budget, a.expected, a.noise) <
         std::tie(b.exceeds_staleness_budget, b.expected, b.noise);
}

std::string debug_duration(Duration duration) {
  const std::int64_t ns = duration.count();
  if (ns >= 1'000'000'000) return candidate_detail::with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return candidate_detail::with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return candidate_detail::with_fraction(ns / 1'000, ns % 1'000, 3, "µs");
  return std::to_string(ns) + "ns";
}

std::string debug_string(const DeliveryCost& cost) {
  return "DeliveryCost { exceeds_staleness_budget: " + candidate_detail::flag(cost.exceeds_staleness_budget) +
         ", expected: " + debug_duration(cost.expected) + ", noise: " + debug_duration(cost.noise) + " }";
}

std::string debug_string(const CandidateScore& score) {
  return "CandidateScore { latency_us: " +
         candidate_detail::optional_debug(score.latency_us, [](LatencyMicros v) { return pow::to_decimal(v); }) +
         ", authenticated_work: " + std::to_string(score.authenticated_work) +
         ", relay_hops: " + std::to_string(score.relay_hops) + ", verified: " + candidate_detail::flag(score.verified) +
         ", held: " + candidate_detail::flag(score.held) + ", delivery: " +
         candidate_detail::optional_debug(score.delivery, [](const DeliveryCost& c) { return debug_string(c); }) +
         " }";
}

}  // namespace relay_lib::circuit
