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
#include "platform/runtime/select.hpp"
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

// One notification passed from worker to worker. Each waits for it with a short timeout,
// so timers keep firing on one worker while notify_one() chooses a wait on another; a
// chosen wait that loses to its timer must pass the baton on.
struct Baton {
  Notify notify;
  std::atomic<int> passes{0};
  std::atomic<int> holders{0};
  std::atomic<bool> doubled{false};
  std::atomic<bool> stop{false};
};

Task<void> pass_baton(Baton& baton) {
  while (!baton.stop) {
    Notified turn = baton.notify.notified();
    turn.enable();
    auto first = co_await select(turn, sleep(std::chrono::microseconds(20 + 10 * (baton.passes % 4))));
    if (first.index() != 0) continue;
    if (baton.holders.fetch_add(1) != 0) baton.doubled = true;
    co_await yield_now();
    baton.holders.fetch_sub(1);
    baton.passes.fetch_add(1);
    baton.notify.notify_one();
  }
}

// Timers of one worker fire between its runs; with several, on whichever worker the reactor
// wakes: the baton must go round either way.
TEST(CancelStress, ABatonPassedAmongWorkersIsNeverLost) {
  constexpr int WAITERS = 12;
  constexpr int PASSES = 3000;
  for (const std::size_t worker_threads : {std::size_t{1}, std::size_t{4}}) {
    SCOPED_TRACE(worker_threads);
    Runtime runtime = Runtime::multi_thread({.worker_threads = worker_threads});
    Baton baton;
    std::vector<JoinHandle<void>> waiters;
    for (int i = 0; i < WAITERS; ++i) waiters.push_back(runtime.spawn(pass_baton(baton)));
    baton.notify.notify_one();
    // A lost baton stops every pass; a slow machine only slows them down.
    int seen = 0;
    auto progress = std::chrono::steady_clock::now();
    while (baton.passes < PASSES && std::chrono::steady_clock::now() - progress < std::chrono::seconds(5)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (baton.passes != seen) {
        seen = baton.passes;
        progress = std::chrono::steady_clock::now();
      }
    }
    baton.stop = true;
    for (auto& waiter : waiters) (void)waiter.blocking_join();
    EXPECT_GE(baton.passes, PASSES);
    EXPECT_FALSE(baton.doubled);
  }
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
