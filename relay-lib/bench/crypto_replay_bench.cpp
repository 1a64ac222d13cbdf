// Replay-window commits: one window shared by 1, 2, 4 and 8 threads. Thread t of n commits
// t, t + n, t + 2n, ... from its own counter, so the threads contend on the window's lock
// and nothing else. A thread that falls a whole window behind the others has its number
// refused as stale and skips a window ahead, as a late sender's numbers would be; the
// accepted share shows how often that happens. The thread count and the processors this
// process may run on are printed with each figure: with fewer free processors than
// threads the figure measures the scheduler as much as the window.

#include <benchmark/benchmark.h>

#include <sched.h>

#include <cstdint>

#include "relay_lib/crypto/session/replay_window.hpp"

namespace crypto_replay_bench {

using relay_lib::crypto::session::ReplayWindow;

ReplayWindow* shared_window = nullptr;

double usable_processors() {
  cpu_set_t set;
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
}

void BM_ReplayWindowCommit(benchmark::State& state) {
  if (state.thread_index() == 0) shared_window = new ReplayWindow();
  const auto threads = static_cast<std::uint64_t>(state.threads());
  std::uint64_t sequence = static_cast<std::uint64_t>(state.thread_index());
  std::int64_t accepted = 0;
  for (auto _ : state) {
    if (shared_window->commit(sequence)) {
      ++accepted;
    } else {
      sequence += ReplayWindow::WINDOW;
    }
    sequence += threads;
  }
  state.SetItemsProcessed(state.iterations());
  // Per-thread counters are summed unless told otherwise.
  state.counters["threads"] = benchmark::Counter(static_cast<double>(threads), benchmark::Counter::kAvgThreads);
  state.counters["processors"] = benchmark::Counter(usable_processors(), benchmark::Counter::kAvgThreads);
  state.counters["accepted_share"] =
      benchmark::Counter(static_cast<double>(accepted) / static_cast<double>(state.iterations()),
                         benchmark::Counter::kAvgThreads);
  if (state.thread_index() == 0) {
    delete shared_window;
    shared_window = nullptr;
  }
}
BENCHMARK(BM_ReplayWindowCommit)->ThreadRange(1, 8)->UseRealTime();

}  // namespace crypto_replay_bench
