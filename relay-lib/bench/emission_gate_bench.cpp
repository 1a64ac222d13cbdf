// Emission-gate grants per second on one current-thread runtime: uncontended (every
// request served at once from credit), against the plain permit grant of the runtime's
// semaphore as the baseline; and with 64 tasks queued behind the credit, each grant going
// through the scheduler (virtual time, so only the gate's own work is measured).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/runtime/join_set.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/semaphore.hpp"
#include "relay_lib/transport/emission_gate.hpp"

namespace {

using platform::runtime::Runtime;
using platform::runtime::Task;
using relay_lib::transport::emission_gate::EmissionGate;

constexpr std::uint64_t PACKET_BYTES = 1'200;

Task<void> grant_uncontended(benchmark::State& state) {
  auto gate = EmissionGate::create();
  gate->update(true, 1'000'000'000'000, 1'049'088);  // credit never runs short
  for (auto _ : state) {
    auto reservation = co_await gate->reserve_preparation(PACKET_BYTES, std::nullopt);
    if (!reservation || !reservation->start()) state.SkipWithError("reservation refused");
    benchmark::DoNotOptimize(reservation);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_EmissionGateGrantUncontended(benchmark::State& state) {
  auto runtime = Runtime::current_thread();
  runtime.block_on(grant_uncontended(state));
}
BENCHMARK(BM_EmissionGateGrantUncontended);

// Baseline: a permit taken and given back without waiting.
void BM_SemaphorePermitBaseline(benchmark::State& state) {
  platform::runtime::Semaphore permits(32);
  for (auto _ : state) {
    auto permit = permits.try_acquire();
    benchmark::DoNotOptimize(permit);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SemaphorePermitBaseline);

Task<void> produce(std::shared_ptr<EmissionGate> gate, std::shared_ptr<std::uint64_t> left) {
  while (*left > 0) {
    --*left;
    auto reservation = co_await gate->reserve_preparation(PACKET_BYTES, std::nullopt);
    if (reservation) (void)reservation->start();
  }
}

Task<void> grant_with_waiters(benchmark::State& state, std::size_t waiters) {
  auto gate = EmissionGate::create();
  gate->update(true, 100'000'000, 16'384);
  std::uint64_t grants = 0;
  for (auto _ : state) {
    auto left = std::make_shared<std::uint64_t>(64 * 100);
    platform::runtime::JoinSet<void> tasks;
    for (std::size_t i = 0; i < waiters; ++i) tasks.spawn(produce(gate, left));
    for (;;) {
      auto ended = co_await tasks.join_next();
      if (!ended) break;
    }
    grants += 64 * 100;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(grants));
  state.counters["peak_schedulers"] = static_cast<double>(gate->snapshot().peak_live_schedulers);
}

void BM_EmissionGateGrantWith64Waiters(benchmark::State& state) {
  auto runtime = Runtime::current_thread({.virtual_time = true});
  runtime.block_on(grant_with_waiters(state, 64));
}
BENCHMARK(BM_EmissionGateGrantWith64Waiters)->Unit(benchmark::kMillisecond);

}  // namespace
