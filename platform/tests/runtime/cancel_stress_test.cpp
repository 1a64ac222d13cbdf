// Waits dropped at random points on the multi-thread runtime: by aborts from another
// thread, and by timeouts whose timers fire on one worker while a grant or a notification
// arrives from another. Whatever a dropped wait was granted must come back.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "platform/runtime/join_set.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/time.hpp"
#include "support.hpp"

namespace platform::runtime {
namespace {

using namespace testing;

constexpr std::size_t PERMITS = 3;
constexpr std::size_t SLOTS = 2;

Task<void> churn(Semaphore semaphore, mpsc::Sender<int> tx, Notify nudge, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    const auto limit = std::chrono::microseconds(40 * (i % 4));
    co_await timeout(limit, nudge.notified());
    auto permit = co_await timeout(limit, semaphore.acquire(1 + i % 2));
    if (!permit || !*permit) continue;
    auto slot = co_await timeout(limit, tx.reserve());
    if (!slot || !*slot) continue;
    co_await yield_now();
    if (i % 3 != 0) std::move(**slot).send(i);  // otherwise the reserved slot is dropped
  }
}

Task<int> consume(mpsc::Receiver<int> rx) {
  int received = 0;
  while (co_await rx.recv()) ++received;
  co_return received;
}

TEST(CancelStress, DroppedWaitsGiveBackEveryPermitAndSlot) {
  constexpr int WORKERS = 48;
  Runtime runtime = Runtime::multi_thread({.worker_threads = 4});
  Semaphore semaphore(PERMITS);
  Notify nudge;
  auto [tx, rx] = mpsc::channel<int>(SLOTS);
  JoinHandle<int> consumer = runtime.spawn(consume(std::move(rx)));
  std::vector<JoinHandle<void>> workers;
  for (int i = 0; i < WORKERS; ++i) workers.push_back(runtime.spawn(churn(semaphore, tx, nudge, 150)));

  std::atomic<bool> stop{false};
  std::thread nudger([&] {
    while (!stop) nudge.notify_one();
  });
  for (int i = 0; i < WORKERS; i += 2) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    workers[i].abort();
  }
  for (auto& worker : workers) (void)worker.blocking_join();
  stop = true;
  nudger.join();

  EXPECT_EQ(semaphore.available_permits(), PERMITS);
  { auto drop = std::move(tx); }
  // A slot reserved by a dropped wait and never given back would keep the channel open.
  const bool drained = runtime.block_on([](JoinHandle<int> consumer) -> Task<bool> {
    co_return (co_await timeout(std::chrono::seconds(10), std::move(consumer))).has_value();
  }(std::move(consumer)));
  EXPECT_TRUE(drained);
}

Task<int> finish_soon(int value) {
  for (int i = 0; i < value % 4; ++i) co_await yield_now();
  co_return value;
}

// Outcomes reach a join set from other workers while its owner aborts some tasks, and a
// second set is destroyed while its tasks are finishing.
TEST(CancelStress, JoinSetsCollectEveryOutcomeWhileTasksFinishElsewhere) {
  constexpr int ROUNDS = 40;
  constexpr int TASKS = 32;
  Runtime runtime = Runtime::multi_thread({.worker_threads = 4});
  const auto [collected, missing] = runtime.block_on([]() -> Task<std::pair<int, int>> {
    int collected = 0, missing = 0;
    for (int round = 0; round < ROUNDS; ++round) {
      JoinSet<int> set;
      std::vector<AbortHandle> aborts;
      for (int i = 0; i < TASKS; ++i) aborts.push_back(set.spawn(finish_soon(i)));
      for (int i = 0; i < TASKS; i += 3) aborts[i].abort();
      std::vector<bool> values(TASKS);
      for (auto& outcome : co_await set.join_all()) {
        if (outcome) values[*outcome] = true;
        ++collected;
      }
      for (int i = 0; i < TASKS; ++i) missing += i % 3 != 0 && !values[i];  // never aborted
      JoinSet<int> dropped;
      for (int i = 0; i < TASKS; ++i) dropped.spawn(finish_soon(i));
    }
    co_return std::pair{collected, missing};
  }());
  EXPECT_EQ(collected, ROUNDS * TASKS);
  EXPECT_EQ(missing, 0);
}

}  // namespace
}  // namespace platform::runtime
