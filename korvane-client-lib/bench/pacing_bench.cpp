// Admission and duplicate-suppression figures:
//  - try_admit_received with 64 admissions waiting on the budget's scheduler, beside the
//    same call with none waiting (the waiters must cost the one attempt nothing);
//  - SeenMessages::admit of a new message with 65,535 entries held, beside an empty ledger
//    and beside the three BLAKE3 digests every admission computes (the plain hashing).

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "korvane_client_lib/delivery/seen_messages.hpp"
#include "korvane_client_lib/download_pacing/budget.hpp"
#include "platform/blake3.hpp"
#include "platform/runtime/join_set.hpp"
#include "platform/runtime/runtime.hpp"
#include "test_support/benchmark_allocations.hpp"

namespace pacing_bench {

using namespace korvane_client_lib;
namespace runtime = platform::runtime;
using download_pacing::DownloadPacingBudget;
using download_pacing::ManagedDownloadRate;

relay_lib::metrics::RelayMetrics& quiet_metrics() {
  static relay_lib::metrics::RelayMetrics metrics(platform::system_clock(), false);
  return metrics;
}

// Argument: admissions waiting.
void BM_TryAdmitReceived(benchmark::State& state) {
  auto rt = runtime::Runtime::current_thread();
  DownloadPacingBudget budget(rt.clock(), quiet_metrics());
  budget.update_relay(1, ManagedDownloadRate{1'000, 4'096});
  (void)budget.try_admit_received(1'000);  // the bucket is empty: every waiter waits
  runtime::JoinSet<std::expected<void, download_pacing::DownloadPacingError>> waiting;
  rt.block_on([&]() -> runtime::Task<void> {
    for (std::int64_t i = 0; i < state.range(0); ++i) waiting.spawn(budget.admit_received(1'000));
    while (budget.waiting() < static_cast<std::size_t>(state.range(0))) co_await runtime::yield_now();
  }());
  // A rate at which the measured attempts are granted: the common case.
  budget.update_relay(2, ManagedDownloadRate{1'000'000'000'000, 4'096});
  budget.update_relay(1, std::nullopt);
  const auto before = test_support::allocations_on_this_thread();
  for (auto _ : state) benchmark::DoNotOptimize(budget.try_admit_received(1'200));
  state.counters["waiting"] = static_cast<double>(budget.waiting());
  state.counters["allocs_per_op"] = test_support::allocations_per_iteration(state, before);
  waiting.abort_all();
}
BENCHMARK(BM_TryAdmitReceived)->ArgName("waiters")->Arg(0)->Arg(64);

// A ledger holding `held` completed messages of 32 senders.
delivery::SeenMessages filled(std::size_t held) {
  delivery::SeenMessages ledger;
  const chat::Body body(std::string("hello"));
  for (std::size_t i = 0; i < held; ++i) {
    const std::string id = std::to_string(i);
    auto admitted = ledger.admit("sender-" + std::to_string(i % 32), platform::as_bytes(id), body);
    std::move(*admitted.reservation).complete();
  }
  return ledger;
}

// Argument: entries held. Each admission is released, so the ledger stays as filled.
void BM_SeenMessagesAdmit(benchmark::State& state) {
  delivery::SeenMessages ledger = filled(static_cast<std::size_t>(state.range(0)));
  const chat::Body body(std::string("a message body of ordinary length, about sixty bytes long"));
  std::uint64_t n = 0;
  for (auto _ : state) {
    const std::string id = "new-" + std::to_string(n++);
    auto outcome = ledger.admit("sender-new", platform::as_bytes(id), body);
    benchmark::DoNotOptimize(outcome.kind);
  }
  state.counters["entries"] = static_cast<double>(ledger.size());
}
BENCHMARK(BM_SeenMessagesAdmit)->ArgName("held")->Arg(0)->Arg(65'535);

// The baseline: the sender and message digests (keyed) and the body digest alone.
void BM_SeenMessagesDigestsOnly(benchmark::State& state) {
  const platform::blake3::Key key{};
  const std::string body = "a message body of ordinary length, about sixty bytes long";
  std::uint64_t n = 0;
  for (auto _ : state) {
    const std::string id = "new-" + std::to_string(n++);
    auto keyed = platform::blake3::Hasher::keyed(key);
    keyed.update("0123456789").update("sender-new");
    benchmark::DoNotOptimize(keyed.finalize());
    keyed.update(id);
    benchmark::DoNotOptimize(keyed.finalize());
    benchmark::DoNotOptimize(platform::blake3::hash(platform::as_bytes(body)));
  }
}
BENCHMARK(BM_SeenMessagesDigestsOnly);

}  // namespace pacing_bench
