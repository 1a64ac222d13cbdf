#pragma once
// Allocation counting for the relay-lib benchmarks. alloc_counter.cpp replaces the global
// operator new of the benchmark binary (the only file here that may), so every benchmark
// can report allocations per operation:
//
//   const auto before = bench::allocations_on_this_thread();
//   for (auto _ : state) { ... }
//   state.counters["allocs_per_op"] = bench::per_iteration(state, before);

#include <cstdint>

#include <benchmark/benchmark.h>

namespace bench {

// operator new calls made by the calling thread since it started.
std::uint64_t allocations_on_this_thread() noexcept;

inline double per_iteration(const benchmark::State& state, std::uint64_t before) {
  const auto iterations = static_cast<double>(state.iterations());
  return iterations == 0 ? 0.0 : static_cast<double>(allocations_on_this_thread() - before) / iterations;
}

}  // namespace bench
