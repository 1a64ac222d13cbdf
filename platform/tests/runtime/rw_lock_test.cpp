// The asynchronous read-write lock.

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "platform/runtime/rw_lock.hpp"
#include "platform/runtime/time.hpp"
#include "support.hpp"

namespace platform::runtime {
namespace {

using namespace testing;

Task<void> hold_shared_until(RwLock lock, Notify release, std::vector<int>& order, int id) {
  RwLock::Hold hold = co_await lock.read();
  order.push_back(id);
  co_await release.notified();
}

Task<void> take_exclusive(RwLock lock, std::vector<int>& order, int id) {
  RwLock::Hold hold = co_await lock.write();
  order.push_back(id);
}

Task<void> take_shared(RwLock lock, std::vector<int>& order, int id) {
  RwLock::Hold hold = co_await lock.read();
  order.push_back(id);
}

TEST(RwLock, SharedHoldsCoexistAndAWaitingExclusiveHoldKeepsLaterOnesBack) {
  std::vector<int> order = virtual_runtime().block_on([]() -> Task<std::vector<int>> {
    std::vector<int> order;
    RwLock lock;
    Notify release;
    JoinHandle<void> first = spawn(hold_shared_until(lock, release, order, 1));
    JoinHandle<void> second = spawn(hold_shared_until(lock, release, order, 2));
    co_await yield_now();
    EXPECT_FALSE(lock.try_write().has_value());
    JoinHandle<void> writer = spawn(take_exclusive(lock, order, 3));
    co_await yield_now();
    JoinHandle<void> late_reader = spawn(take_shared(lock, order, 4));
    co_await yield_now();
    EXPECT_FALSE(lock.try_read().has_value());  // behind the waiting writer
    EXPECT_EQ(order.size(), 2u);
    release.notify_waiters();
    co_await first;
    co_await second;
    co_await writer;
    co_await late_reader;
    EXPECT_TRUE(lock.try_write().has_value());
    co_return order;
  }());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST(RwLock, ADroppedWaitTakesNothingAndAReleasedHoldLetsTheNextIn) {
  const bool got_exclusive = virtual_runtime().block_on([]() -> Task<bool> {
    RwLock lock;
    auto shared = lock.try_read();
    EXPECT_TRUE(shared.has_value());
    // An exclusive wait dropped at its deadline leaves the lock as it was.
    auto first_wait = lock.write();
    auto timed_out = co_await timeout(std::chrono::seconds(1), std::move(first_wait));
    EXPECT_FALSE(timed_out.has_value());
    EXPECT_TRUE(lock.try_read().has_value());
    shared->release();
    EXPECT_FALSE(shared->held());
    auto second_wait = lock.write();
    auto exclusive = co_await timeout(std::chrono::seconds(1), std::move(second_wait));
    co_return exclusive.has_value() && exclusive->held();
  }());
  EXPECT_TRUE(got_exclusive);
}

// Readers and writers on several threads: a writer is alone whenever it holds the lock.
TEST(RwLock, AnExclusiveHoldIsAloneAcrossThreads) {
  Runtime runtime = Runtime::multi_thread({.worker_threads = 4});
  const bool alone = runtime.block_on([]() -> Task<bool> {
    RwLock lock;
    std::atomic<int> readers{0};
    std::atomic<bool> overlap{false};
    std::vector<JoinHandle<void>> tasks;
    for (int k = 0; k < 16; ++k) {
      tasks.push_back(spawn([](RwLock shared_lock, std::atomic<int>& inside, std::atomic<bool>& seen,
                               bool writer) -> Task<void> {
        for (int round = 0; round < 200; ++round) {
          if (writer) {
            RwLock::Hold hold = co_await shared_lock.write();
            if (inside.load() != 0) seen.store(true);
          } else {
            RwLock::Hold hold = co_await shared_lock.read();
            inside.fetch_add(1);
            co_await yield_now();
            inside.fetch_sub(1);
          }
        }
      }(lock, readers, overlap, k % 4 == 0)));
    }
    for (auto& task : tasks) co_await task;
    co_return !overlap.load();
  }());
  EXPECT_TRUE(alone);
}

}  // namespace
}  // namespace platform::runtime
