#pragma once
// Allocations per benchmark iteration:
//
//   const auto before = test_support::allocations_on_this_thread();
//   for (auto _ : state) { ... }
//   state.counters["allocs_per_op"] = test_support::allocations_per_iteration(state, before);

#include <benchmark/benchmark.h>

#include "test_support/allocation_counter.hpp"

namespace test_support {

inline double allocations_per_iteration(const benchmark::State& state, std::uint64_t before) {
  const auto iterations = static_cast<double>(state.iterations());
  return iterations == 0 ? 0.0 : static_cast<double>(allocations_on_this_thread() - before) / iterations;
}

}  // namespace test_support
