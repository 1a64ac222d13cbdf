// Replay-window commits: one window shared by 1 and by 8 threads, each commit taking the
// next sequence number from a shared counter (so commits land in order, as a busy session's
// would, and nearly all are accepted).

#include <benchmark/benchmark.h>

#include <atomic>

#include "relay_lib/crypto/session/replay_window.hpp"

namespace {

using relay_lib::crypto::session::ReplayWindow;

ReplayWindow* shared_window = nullptr;
std::atomic<std::uint64_t> next_sequence{0};

void BM_ReplayWindowCommit(benchmark::State& state) {
  if (state.thread_index() == 0) {
    shared_window = new ReplayWindow();
    next_sequence = 0;
  }
  std::int64_t accepted = 0;
  for (auto _ : state) {
    // Numbers arrive slightly out of order between threads; late ones stay in the window.
    if (shared_window->commit(next_sequence.fetch_add(1, std::memory_order_relaxed))) ++accepted;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["accepted_share"] =
      benchmark::Counter(static_cast<double>(accepted) / static_cast<double>(state.iterations()),
                         benchmark::Counter::kAvgThreads);
  if (state.thread_index() == 0) {
    delete shared_window;
    shared_window = nullptr;
  }
}
BENCHMARK(BM_ReplayWindowCommit)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
