// Overheads of the runtime's basic operations, to spot regressions.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <vector>

#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/time.hpp"
#include "platform/runtime/unless_cancelled.hpp"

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

// The cancellation-first wait around work that is ready at once: the price of its scopes and
// gated task (the gateway takes one per packet it queues).
Task<void> ready_unless_cancelled(benchmark::State& state) {
  CancellationToken token;
  for (auto _ : state) benchmark::DoNotOptimize(co_await unless_cancelled(token, answer()));
}

void BM_UnlessCancelledAroundReadyWork(benchmark::State& state) {
  Runtime runtime = Runtime::current_thread();
  runtime.block_on(ready_unless_cancelled(state));
}
BENCHMARK(BM_UnlessCancelledAroundReadyWork);

// Hand-offs between tasks, on each runtime: a current-thread one (argument 0), and
// multi-thread ones with 1, 2 and 4 workers. The "switches" counter is the process's
// voluntary context switches per item: a hand-off that one worker can carry should cost none.
long voluntary_switches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw;
}

void run_counted(benchmark::State& state, Task<void> (*body)(benchmark::State&), std::int64_t items_per_iteration) {
  const std::int64_t workers = state.range(0);
  Runtime runtime = workers == 0 ? Runtime::current_thread()
                                 : Runtime::multi_thread({.worker_threads = static_cast<std::size_t>(workers)});
  const long before = voluntary_switches();
  runtime.block_on(body(state));
  const std::int64_t items = state.iterations() * items_per_iteration;
  state.SetItemsProcessed(items);
  state.counters["switches"] = static_cast<double>(voluntary_switches() - before) / static_cast<double>(items);
  state.counters["workers"] = static_cast<double>(workers);
}

constexpr long PING_PONG_ROUNDS = 1000;

Task<void> answer_pings(Notify ping, Notify pong, long rounds) {
  for (long i = 0; i < rounds; ++i) {
    Notified turn = ping.notified();
    co_await turn;
    pong.notify_one();
  }
}

// Two tasks take turns: each round wakes the other task and waits for its answer.
Task<void> ping_pong(benchmark::State& state) {
  Notify ping;
  Notify pong;
  for (auto _ : state) {
    JoinHandle<void> other = spawn(answer_pings(ping, pong, PING_PONG_ROUNDS));
    for (long i = 0; i < PING_PONG_ROUNDS; ++i) {
      ping.notify_one();
      Notified answered = pong.notified();
      co_await answered;
    }
    co_await other;
  }
}

void BM_PingPong(benchmark::State& state) { run_counted(state, ping_pong, PING_PONG_ROUNDS); }
BENCHMARK(BM_PingPong)->Arg(0)->Arg(1)->Arg(2)->Arg(4)->UseRealTime();

constexpr int FAN_OUT_TASKS = 64;

// About 20 us of arithmetic: a task with something to compute.
Task<std::uint64_t> compute(std::uint64_t seed) {
  std::uint64_t value = seed;
  for (int i = 0; i < 20000; ++i) value = value * 6364136223846793005ULL + 1442695040888963407ULL;
  benchmark::DoNotOptimize(value);
  co_return value;
}

// One task spawns FAN_OUT_TASKS tasks with work to do and joins them: with more workers
// the work should spread over them (items per second rise).
Task<void> fan_out(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<JoinHandle<std::uint64_t>> handles;
    handles.reserve(FAN_OUT_TASKS);
    for (int i = 0; i < FAN_OUT_TASKS; ++i) handles.push_back(spawn(compute(static_cast<std::uint64_t>(i))));
    for (auto& handle : handles) benchmark::DoNotOptimize(co_await handle);
  }
}

void BM_FanOut(benchmark::State& state) { run_counted(state, fan_out, FAN_OUT_TASKS); }
BENCHMARK(BM_FanOut)->Arg(0)->Arg(1)->Arg(2)->Arg(4)->UseRealTime();

}  // namespace
}  // namespace platform::runtime
