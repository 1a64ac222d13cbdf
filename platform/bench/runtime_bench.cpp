// Overheads of the runtime's basic operations, to spot regressions.

#include <benchmark/benchmark.h>

#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/time.hpp"

namespace platform::runtime {
namespace {

Task<int> answer() { co_return 42; }

Task<void> spawn_and_join(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(co_await spawn(answer()));
}

void BM_SpawnJoinCurrentThread(benchmark::State& state) {
  Runtime runtime = Runtime::current_thread();
  runtime.block_on(spawn_and_join(state));
}
BENCHMARK(BM_SpawnJoinCurrentThread);

void BM_SpawnJoinMultiThread(benchmark::State& state) {
  Runtime runtime = Runtime::multi_thread({.worker_threads = 2});
  runtime.block_on(spawn_and_join(state));
}
BENCHMARK(BM_SpawnJoinMultiThread)->UseRealTime();

Task<void> send_then_receive(benchmark::State& state) {
  auto [tx, rx] = mpsc::channel<int>(64);
  int item = 0;
  for (auto _ : state) {
    co_await tx.send(item++);
    benchmark::DoNotOptimize(co_await rx.recv());
  }
}

void BM_ChannelSendReceive(benchmark::State& state) {
  Runtime runtime = Runtime::current_thread();
  runtime.block_on(send_then_receive(state));
}
BENCHMARK(BM_ChannelSendReceive);

// Items cross from one task to another through a small channel, so both sides wait.
Task<void> produce(mpsc::Sender<int> tx, long count) {
  for (long i = 0; i < count; ++i) co_await tx.send(static_cast<int>(i));
}

Task<void> stream_between_tasks(benchmark::State& state) {
  for (auto _ : state) {
    auto [tx, rx] = mpsc::channel<int>(16);
    spawn(produce(std::move(tx), 1000)).detach();
    while (auto item = co_await rx.recv()) benchmark::DoNotOptimize(*item);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}

void BM_ChannelStreamCurrentThread(benchmark::State& state) {
  Runtime runtime = Runtime::current_thread();
  runtime.block_on(stream_between_tasks(state));
}
BENCHMARK(BM_ChannelStreamCurrentThread);

void BM_ChannelStreamMultiThread(benchmark::State& state) {
  Runtime runtime = Runtime::multi_thread({.worker_threads = 2});
  runtime.block_on(stream_between_tasks(state));
}
BENCHMARK(BM_ChannelStreamMultiThread)->UseRealTime();

Task<void> acquire_and_release(benchmark::State& state) {
  Semaphore semaphore(4);
  for (auto _ : state) benchmark::DoNotOptimize(co_await semaphore.acquire());
}

void BM_SemaphoreAcquireRelease(benchmark::State& state) {
  Runtime runtime = Runtime::current_thread();
  runtime.block_on(acquire_and_release(state));
}
BENCHMARK(BM_SemaphoreAcquireRelease);

// A timeout around work that is ready at once: the price of select's branch frames.
Task<void> ready_under_timeout(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(co_await timeout(std::chrono::seconds(1), answer()));
}

void BM_TimeoutAroundReadyWork(benchmark::State& state) {
  Runtime runtime = Runtime::current_thread();
  runtime.block_on(ready_under_timeout(state));
}
BENCHMARK(BM_TimeoutAroundReadyWork);

}  // namespace
}  // namespace platform::runtime
