// Blocking pools: bounded parallelism, failures, aborts and shut-down.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/runtime/blocking.hpp"
#include "support.hpp"

namespace platform::runtime {
namespace {

using namespace testing;

// Lets jobs wait until a given number of them run at once (or a generous limit passes,
// so a broken pool fails the test instead of hanging it).
class Gate {
 public:
  void enter(int wanted) {
    std::unique_lock lock(mutex_);
    ++inside_;
    most_ = std::max(most_, inside_);
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(60), [&] { return inside_ >= wanted || released_; });
    released_ = true;
    changed_.notify_all();
    --inside_;
  }
  void wait_for_inside(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return inside_ >= count; });
  }
  int most() {
    std::lock_guard lock(mutex_);
    return most_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int inside_ = 0;
  int most_ = 0;
  bool released_ = false;
};

TEST(BlockingPool, RunsAtMostMaxThreadsJobsAtOnce) {
  BlockingPool pool({.max_threads = 4, .thread_name = "pow-mining"});
  Gate gate;
  std::atomic<int> running{0}, most{0};
  std::vector<JoinHandle<void>> jobs;
  for (int i = 0; i < 12; ++i) {
    jobs.push_back(pool.spawn([&] {
      const int now = running.fetch_add(1) + 1;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      gate.enter(4);
      running.fetch_sub(1);
    }));
  }
  for (auto& job : jobs) EXPECT_TRUE(job.blocking_join().has_value());
  EXPECT_EQ(most.load(), 4);
}

TEST(BlockingPool, FailuresAbortsAndShutdown) {
  std::atomic<bool> ran_aborted{false}, ran_abandoned{false};
  Gate gate;
  BlockingPool pool({.max_threads = 1});
  JoinHandle<int> thrower = pool.spawn([]() -> int { throw std::runtime_error("disk on fire"); });
  auto thrown = thrower.blocking_join();
  ASSERT_FALSE(thrown);
  EXPECT_EQ(to_string(thrown.error()), "task panicked: disk on fire");

  JoinHandle<int> busy = pool.spawn([&] {
    gate.enter(2);  // holds the only thread until the test lets it go
    return 1;
  });
  gate.wait_for_inside(1);
  JoinHandle<void> aborted = pool.spawn([&] { ran_aborted = true; });
  JoinHandle<void> abandoned = pool.spawn([&] { ran_abandoned = true; });
  aborted.abort();
  EXPECT_TRUE(aborted.blocking_join().error().is_cancelled());
  std::thread shutdown([&] { pool.shutdown(); });  // cancels `abandoned`, then waits for `busy`
  EXPECT_TRUE(abandoned.blocking_join().error().is_cancelled());
  gate.enter(2);
  shutdown.join();
  EXPECT_EQ(busy.blocking_join(), 1);
  EXPECT_FALSE(ran_aborted);
  EXPECT_FALSE(ran_abandoned);
  EXPECT_TRUE(pool.spawn([] {}).blocking_join().error().is_cancelled());  // after shut-down
}

// Aborting queued jobs from one thread while another shuts the pool down: every job
// must be cancelled exactly once, whichever of the two reaches it first.
TEST(BlockingPool, AbortsRacingWithShutdownCancelEachJobOnce) {
  for (int round = 0; round < 30; ++round) {
    Gate gate;
    BlockingPool pool({.max_threads = 1});
    JoinHandle<void> busy = pool.spawn([&] { gate.enter(2); });
    gate.wait_for_inside(1);
    std::vector<JoinHandle<void>> queued;
    for (int i = 0; i < 64; ++i) queued.push_back(pool.spawn([] {}));
    std::thread aborter([&] {
      for (auto& job : queued) job.abort();
    });
    std::thread shutdown([&] { pool.shutdown(); });
    aborter.join();
    for (auto& job : queued) EXPECT_TRUE(job.blocking_join().error().is_cancelled());
    gate.enter(2);
    shutdown.join();
    EXPECT_TRUE(busy.blocking_join().has_value());
  }
}

}  // namespace
}  // namespace platform::runtime
