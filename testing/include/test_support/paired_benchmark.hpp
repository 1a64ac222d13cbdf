#pragma once
// A benchmark of ours against its baseline in one run: the two run in alternating rounds,
// so that both meet the same load on a shared machine, and the row reports each one's time
// per call, their ratio, our allocations per call and, given the bytes one call handles,
// our throughput. It returns our time per call.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

#include "test_support/allocation_counter.hpp"

namespace test_support {

template <class Ours, class Baseline>
double run_paired(benchmark::State& state, Ours&& ours, Baseline&& baseline, double bytes_per_call = 0) {
  using Clock = std::chrono::steady_clock;
  constexpr int ROUND = 16;
  Clock::duration ours_time{};
  Clock::duration baseline_time{};
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    const auto before = allocations_on_this_thread();
    const auto start = Clock::now();
    for (int i = 0; i < ROUND; ++i) ours();
    const auto middle = Clock::now();
    allocations += allocations_on_this_thread() - before;
    for (int i = 0; i < ROUND; ++i) baseline();
    ours_time += middle - start;
    baseline_time += Clock::now() - middle;
  }
  const double calls = static_cast<double>(state.iterations()) * ROUND;
  const double ours_ns = std::chrono::duration<double, std::nano>(ours_time).count() / calls;
  const double baseline_ns = std::chrono::duration<double, std::nano>(baseline_time).count() / calls;
  state.counters["ours_ns"] = ours_ns;
  state.counters["baseline_ns"] = baseline_ns;
  state.counters["ratio"] = ours_ns / baseline_ns;
  state.counters["allocs_per_op"] = static_cast<double>(allocations) / calls;
  if (bytes_per_call > 0) state.counters["ours_bytes_per_second"] = bytes_per_call / (ours_ns * 1e-9);
  return ours_ns;
}

}  // namespace test_support
