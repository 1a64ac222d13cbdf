// Cost of asking the pacer before a packet and recording the packet, with the clock
// moving as a paced sender's would. Reports allocations per packet (the goal is none).

#include <benchmark/benchmark.h>

#include <limits>

#include "test_support/allocation_counter.hpp"
#include "veltra_proto/connection/pacing.hpp"

namespace veltra_proto::connection {
namespace {

using namespace std::chrono_literals;

void run_pacer(benchmark::State& state, const PacingModel& model) {
  constexpr std::uint16_t MTU = 1200;
  constexpr std::uint64_t WINDOW = 1'000'000;
  Instant now = Instant(1000s);
  Pacer pacer(10ms, WINDOW, MTU, now);
  pacer.set_burst_override(12'000);
  pacer.refresh_rate(now, WINDOW, MTU, model);
  std::uint64_t waits = 0;

  const std::uint64_t before = test_support::allocations_on_this_thread();
  for (auto _ : state) {
    const auto delay = pacer.delay_with_remaining(10ms, MTU, MTU, WINDOW, WINDOW / 2, now);
    if (delay) {
      ++waits;
      now = *delay;  // the pacing timer fires
    } else {
      pacer.on_sent(MTU);
      now += 1us;
    }
  }
  const std::uint64_t allocations = test_support::allocations_on_this_thread() - before;
  state.counters["allocs_per_call"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
  state.counters["wait_share"] = benchmark::Counter(static_cast<double>(waits) / static_cast<double>(state.iterations()));
  state.SetItemsProcessed(state.iterations());
}

void BM_PacerRateModel(benchmark::State& state) { run_pacer(state, PacingModel::by_rate(100'000'000)); }
BENCHMARK(BM_PacerRateModel);

void BM_PacerWindowModel(benchmark::State& state) { run_pacer(state, PacingModel::by_window(10ms, 1'000'000)); }
BENCHMARK(BM_PacerWindowModel);

}  // namespace
}  // namespace veltra_proto::connection
