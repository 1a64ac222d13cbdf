/*
 * Tests how one circuit is chosen among candidates: the weighted rotation that shares out picks by
 * inverse work, and the delivery cost rules that decide when a cheaper circuit replaces the
 * current one, which candidates stay competitive and when a warning is logged. Candidates are
 * plain values with numbered ids, so no pool or clock is involved. The rotation carries weights
 * from one select() to the next, so each expected sequence of picks starts from a fresh object.
 */
#include "relay_lib/circuit/balance.hpp"

#include <gtest/gtest.h>

#include <map>

#include "circuit/delivery_cost.hpp"
#include "test_support/captured_log.hpp"

namespace relay_lib::circuit {
namespace {

using namespace std::chrono_literals;

// Writes the digits of n over the end of a fixed id, so 7 gives an id ending in 007. The text
// keeps its length and a larger n sorts later, which lets the tests predict ties that are broken
// by the smaller id.
CircuitId numbered(int n) {
  std::string text = "00000000-0000-4000-8000-000000000000";
  const std::string digits = std::to_string(n);
  text.replace(text.size() - digits.size(), digits.size(), digits);
  return *CircuitId::from_text(text);
}

RouteCandidate candidate(int n, std::uint64_t work, std::optional<LatencyMicros> latency = std::nullopt,
                         std::optional<DeliveryCost> delivery = std::nullopt, bool held = false) {
  return RouteCandidate{latency, numbered(n), delivery, work, 1, true, held};
}

// Turns each chosen id back into its number by trying 0 to 99, so a candidate numbered 100 or more
// would go uncounted. The list must not be empty, because the result of select() is dereferenced.
std::map<int, int> picks(balance::SmoothWeightedRoutes& routes, const std::vector<RouteCandidate>& list, int rounds,
                         std::vector<int>* order = nullptr) {
  std::map<int, int> counts;
  for (int i = 0; i < rounds; ++i) {
    const CircuitId chosen = *routes.select(list);
    for (int n = 0; n < 100; ++n) {
      if (numbered(n) == chosen) {
        ++counts[n];
        if (order) order->push_back(n);
      }
    }
  }
  return counts;
}

TEST(SmoothWeightedRoutes, SharesFollowInverseWork) {
  balance::SmoothWeightedRoutes routes;
  EXPECT_EQ(routes.select({}), std::nullopt);
  const std::vector<RouteCandidate> list = {candidate(1, 100), candidate(2, 200), candidate(3, 1'000)};
  // Inverse work of 100, 200 and 1,000 gives weights in the ratio 10 : 5 : 1. They add up to 16,
  // so 16 rounds are one full cycle and the counts come out exact.
  EXPECT_EQ(picks(routes, list, 16), (std::map<int, int>{{1, 10}, {2, 5}, {3, 1}}));
}

TEST(SmoothWeightedRoutes, TiesAndDegenerateWork) {
  struct Case {
    const char* name;
    std::vector<RouteCandidate> list;
    std::vector<int> order;
  };
  // With two equal shares the picks alternate, so only the tie-break shows in the order: the
  // preferred candidate comes first in each pair. Zero work has no inverse, so that case checks
  // that both candidates then share equally, despite work of 0 against 1,000,000.
  const std::vector<Case> cases = {
      {"lower latency first", {candidate(1, 50, 900), candidate(2, 50, 100)}, {2, 1, 2, 1}},
      {"smaller id on equal latency", {candidate(1, 50, 100), candidate(2, 50, 100)}, {1, 2, 1, 2}},
      {"unmeasured latency counts as the largest", {candidate(1, 50), candidate(2, 50, 5)}, {2, 1, 2, 1}},
      {"both unmeasured", {candidate(1, 50), candidate(2, 50)}, {1, 2, 1, 2}},
      {"zero work gives equal shares", {candidate(1, 0), candidate(2, 1'000'000)}, {1, 2, 1, 2}},
      {"a single candidate", {candidate(7, 9)}, {7, 7, 7, 7}},
  };
  for (const Case& c : cases) {
    balance::SmoothWeightedRoutes routes;
    std::vector<int> order;
    picks(routes, c.list, 4, &order);
    EXPECT_EQ(order, c.order) << c.name;
  }
  balance::SmoothWeightedRoutes single;
  single.select(std::vector<RouteCandidate>{candidate(7, 9)});
  EXPECT_EQ(single.current_weight(numbered(7)), 0);
}

TEST(SmoothWeightedRoutes, ForgetsCircuitsThatLeaveTheList) {
  balance::SmoothWeightedRoutes routes;
  routes.select(std::vector<RouteCandidate>{candidate(1, 100), candidate(2, 100)});
  // The first pick goes to circuit 1, which leaves circuit 2 with a weight carried over to the
  // next round. Once circuit 2 is missing from the list that weight must go, or it would still
  // count if the circuit came back.
  EXPECT_NE(routes.current_weight(numbered(2)), 0);
  routes.select(std::vector<RouteCandidate>{candidate(1, 100)});
  EXPECT_EQ(routes.current_weight(numbered(2)), 0);
}

TEST(DeliveryCost, StalenessBudgetIsStrict) {
  // Exactly 7 s is still within the budget; a single nanosecond more is not.
  EXPECT_FALSE(DeliveryCost::from(7s, 0ms).exceeds_staleness_budget);
  EXPECT_TRUE(DeliveryCost::from(7s + 1ns, 0ms).exceeds_staleness_budget);
  EXPECT_EQ(debug_string(DeliveryCost::from(7s + 1ns, 20us)),
            "DeliveryCost { exceeds_staleness_budget: true, expected: 7.000000001s, noise: 20µs }");
  EXPECT_EQ(debug_string(candidate(1, 8, 1500, DeliveryCost::from(74999us, 0ns)).score()),
            "CandidateScore { latency_us: Some(1500), authenticated_work: 8, relay_hops: 1, verified: true, held: "
            "false, delivery: Some(DeliveryCost { exceeds_staleness_budget: false, expected: 74.999ms, noise: 0ns "
            "}) }");
}

TEST(DeliveryCost, FarCheaperWork) {
  const RouteCandidate current = candidate(1, 800);
  // An eighth of 800 is 100, so circuit 2 with 101 just misses and circuits 3 and 4 just qualify.
  // Circuit 5 has the least work but is held.
  const std::vector<RouteCandidate> list = {current, candidate(2, 101), candidate(3, 100, 50),
                                            candidate(4, 100), candidate(5, 10, std::nullopt, std::nullopt, true)};
  // At most an eighth of the work; the held one never counts; unmeasured latency first.
  EXPECT_EQ(delivery_cost::far_cheaper_work(current, list)->circuit_id, numbered(4));
  EXPECT_EQ(delivery_cost::far_cheaper_work(current, std::vector<RouteCandidate>{current, candidate(2, 101)}), nullptr);
}

TEST(DeliveryCost, CheaperReplacement) {
  const auto cost = [](Duration expected) { return DeliveryCost::from(expected, 0ns); };
  const RouteCandidate current = candidate(1, 8, 1, cost(100ms));
  struct Case {
    const char* name;
    RouteCandidate current;
    RouteCandidate other;
    bool replaces;
  };
  // From 100 ms a replacement must save more than 25 ms, so 74.999 ms wins and 75 ms does not.
  // From 10 ms it must save more than 5 ms. Going from 7001 ms to 7 s saves only 1 ms, yet wins
  // because it crosses into the staleness budget.
  const std::vector<Case> cases = {
      {"beyond the 25 ms margin", current, candidate(2, 8, 1, cost(74999us)), true},
      {"exactly the margin", current, candidate(2, 8, 1, cost(75ms)), false},
      {"the 5 ms floor", candidate(1, 8, 1, cost(10ms)), candidate(2, 8, 1, cost(4999us)), true},
      {"the 5 ms floor, not beyond", candidate(1, 8, 1, cost(10ms)), candidate(2, 8, 1, cost(5ms)), false},
      {"into the budget, however little", candidate(1, 8, 1, cost(7001ms)), candidate(2, 8, 1, cost(7s)), true},
      {"out of the budget", current, candidate(2, 8, 1, cost(8s)), false},
      {"held", current, candidate(2, 8, 1, cost(1ms), true), false},
      {"no cost of its own", current, candidate(2, 8, 1), false},
  };
  for (const Case& c : cases) {
    const std::vector<RouteCandidate> list = {c.current, c.other};
    EXPECT_EQ(delivery_cost::cheaper_replacement(c.current, list) != nullptr, c.replaces) << c.name;
  }
  // Without a cost for the current circuit there is nothing to compare with, so even a 1 ms
  // candidate does not replace it.
  EXPECT_EQ(delivery_cost::cheaper_replacement(candidate(1, 8), std::vector<RouteCandidate>{candidate(2, 8, 1, cost(1ms))}),
            nullptr);
}

TEST(DeliveryCost, CompetitiveSetAndStaleWarning) {
  const auto cost = [](Duration expected, Duration noise = 0ns) { return DeliveryCost::from(expected, noise); };
  // The cheapest candidate costs 100 ms, so the limit is 125 ms and is inclusive: circuit 2 sits
  // on it and stays, circuit 3 is one nanosecond over and goes.
  std::vector<RouteCandidate> list = {candidate(1, 8, 1, cost(100ms)), candidate(2, 8, 1, cost(125ms)),
                                      candidate(3, 8, 1, cost(125ms + 1ns)), candidate(4, 8, 1, cost(9s))};
  delivery_cost::retain_competitive(list);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].circuit_id, numbered(2));

  // At 140 ms the second candidate would be past the 125 ms limit if the first one had no noise.
  std::vector<RouteCandidate> noisy = {candidate(1, 8, 1, cost(100ms, 40ms)), candidate(2, 8, 1, cost(140ms))};
  delivery_cost::retain_competitive(noisy);
  EXPECT_EQ(noisy.size(), 2u);  // the noise widens the margin
  // One candidate without a cost is enough to keep the whole list, even the one at 9 s.
  std::vector<RouteCandidate> uncosted = {candidate(1, 8, 1, cost(100ms)), candidate(2, 8), candidate(3, 8, 1, cost(9s))};
  delivery_cost::retain_competitive(uncosted);
  EXPECT_EQ(uncosted.size(), 3u);

  test_support::CapturedLog log("relay_lib::circuit=warn");
  // Neither of these two calls may warn: in the first a candidate has no cost, in the second one
  // lies exactly on the 7 s budget.
  delivery_cost::report_stale_ranking(std::vector<RouteCandidate>{candidate(1, 8, 1, cost(8s)), candidate(2, 8)});
  delivery_cost::report_stale_ranking(std::vector<RouteCandidate>{candidate(1, 8, 1, cost(8s)), candidate(2, 8, 1, cost(7s))});
  EXPECT_TRUE(log.lines().empty());
  // Both candidates are over budget now. The warning must name the cheapest, 8200 ms, although it
  // is second in the list.
  delivery_cost::report_stale_ranking(
      std::vector<RouteCandidate>{candidate(1, 8, 1, cost(9500ms)), candidate(2, 8, 1, cost(8200ms))});
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "WARN relay_lib::circuit::delivery_cost every eligible circuit exceeds the recipient "
                             "staleness budget; routing through the cheapest expected_ms=8200 budget_ms=7000"});
}

}  // namespace
}  // namespace relay_lib::circuit
