#pragma once
// Ours against a baseline in one benchmark: alternating rounds, so that both meet the same
// load on a shared machine.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

#include "test_support/benchmark_allocations.hpp"

namespace mesh_vpn_bench {

// Runs `round` calls of ours, then `round` of the baseline, per iteration; reports each one's
// time per call, their ratio and our allocations per call, and returns our nanoseconds per
// call.
template <class Ours, class Baseline>
double paired_rounds(benchmark::State& state, Ours&& ours, Baseline&& baseline, int round = 16) {
  using Clock = std::chrono::steady_clock;
  Clock::duration ours_time{};
  Clock::duration baseline_time{};
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    const auto before = test_support::allocations_on_this_thread();
    const auto start = Clock::now();
    for (int i = 0; i < round; ++i) ours();
    const auto middle = Clock::now();
    allocations += test_support::allocations_on_this_thread() - before;
    for (int i = 0; i < round; ++i) baseline();
    ours_time += middle - start;
    baseline_time += Clock::now() - middle;
  }
  const double calls = static_cast<double>(state.iterations()) * round;
  const double ours_ns = std::chrono::duration<double, std::nano>(ours_time).count() / calls;
  const double baseline_ns = std::chrono::duration<double, std::nano>(baseline_time).count() / calls;
  state.counters["ours_ns"] = ours_ns;
  state.counters["baseline_ns"] = baseline_ns;
  state.counters["ratio"] = ours_ns / baseline_ns;
  state.counters["allocs_per_op"] = static_cast<double>(allocations) / calls;
  return ours_ns;
}

}  // namespace mesh_vpn_bench
