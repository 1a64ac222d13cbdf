// Join sets and the task tracker.

#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/runtime/join_set.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/task_tracker.hpp"
#include "platform/runtime/time.hpp"
#include "support.hpp"

namespace platform::runtime {
namespace {

using namespace testing;

Task<int> after(Duration delay, int value) {
  co_await sleep(delay);
  co_return value;
}

Task<int> guarded_forever(GuardCounter& guards) {
  Guard guard(guards);
  co_await Notify().notified();
  co_return 0;
}

Task<int> fail_after(Duration delay) {
  co_await sleep(delay);
  throw std::runtime_error("no");
}

TEST(JoinSet, ShutdownCancelsEveryTaskAndWaitsForThem) {
  Runtime runtime = virtual_runtime();
  GuardCounter guards;
  const int alive = runtime.block_on([](GuardCounter& guards) -> Task<int> {
    JoinSet<int> set;
    for (int i = 0; i < 3; ++i) set.spawn(guarded_forever(guards));
    set.spawn(after(1s, 1));
    co_await set.shutdown();
    co_return guards.alive;
  }(guards));
  EXPECT_EQ(alive, 0);
}

TEST(JoinSet, OutcomesWithIdsNameTheTaskThatFinished) {
  Runtime runtime = virtual_runtime();
  const bool matched = runtime.block_on([]() -> Task<bool> {
    JoinSet<int> set;
    const std::uint64_t slow = set.insert_with_id(spawn(after(2s, 2)));
    const std::uint64_t failing = set.insert_with_id(spawn(fail_after(1s)));
    auto first = co_await set.join_next_with_id();
    auto second = co_await set.join_next_with_id();
    co_return first && first->first == failing && first->second.error().is_panic() && second &&
        second->first == slow && second->second.value() == 2 && !set.try_join_next_with_id();
  }());
  EXPECT_TRUE(matched);
}

TEST(JoinSet, OutcomesArriveInTheOrderTasksFinish) {
  Runtime runtime = virtual_runtime();
  auto [values, end] = runtime.block_on([]() -> Task<std::pair<std::vector<int>, bool>> {
    JoinSet<int> set;
    set.spawn(after(3s, 3));
    set.spawn(after(1s, 1));
    set.spawn(after(2s, 2));
    std::vector<int> values;
    while (set.size() > 0) values.push_back((co_await set.join_next())->value());
    co_return std::pair{values, !(co_await set.join_next()).has_value()};
  }());
  EXPECT_EQ(values, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(end);
}

TEST(JoinSet, ReapWithoutWaitingAbortAllAndJoinAll) {
  Runtime runtime = virtual_runtime();
  GuardCounter guards;
  struct Seen {
    bool nothing_finished_yet = false;
    int reaped = 0;
    int cancelled = 0;
    std::vector<bool> all;
  };
  Seen seen = runtime.block_on([](GuardCounter& guards) -> Task<Seen> {
    Seen seen;
    JoinSet<int> set;
    set.spawn(after(1s, 5));
    set.spawn(guarded_forever(guards));
    set.spawn(guarded_forever(guards));
    seen.nothing_finished_yet = !set.try_join_next().has_value();
    co_await sleep(2s);
    seen.reaped = set.try_join_next()->value();
    set.abort_all();
    for (auto& outcome : co_await set.join_all()) seen.cancelled += outcome.error().is_cancelled();

    set.spawn(after(1s, 1));
    set.spawn(fail_after(2s));
    for (auto& outcome : co_await set.join_all()) seen.all.push_back(outcome.has_value());
    co_return seen;
  }(guards));
  EXPECT_TRUE(seen.nothing_finished_yet);
  EXPECT_EQ(seen.reaped, 5);
  EXPECT_EQ(seen.cancelled, 2);
  EXPECT_EQ(seen.all, (std::vector<bool>{true, false}));
  EXPECT_EQ(guards.alive, 0);
}

Task<void> guarded_set_member(GuardCounter& guards) { co_await guarded_forever(guards); }

TEST(JoinSet, DestroyingTheSetAbortsItsTasks) {
  Runtime runtime = Runtime::multi_thread({.worker_threads = 2});
  GuardCounter guards;
  const int alive_after = runtime.block_on([](GuardCounter& guards) -> Task<int> {
    {
      JoinSet<void> set;
      for (int i = 0; i < 10; ++i) set.spawn(guarded_set_member(guards));
      while (guards.alive < 10) co_await yield_now();
    }
    while (guards.alive > 0) co_await sleep(std::chrono::milliseconds(1));
    co_return guards.alive;
  }(guards));
  EXPECT_EQ(alive_after, 0);
}

TEST(TaskTracker, WaitEndsOnlyWhenClosedAndEveryTaskIsGone) {
  Runtime runtime = virtual_runtime();
  GuardCounter guards;
  auto [open_wait, busy_wait, done_at] = runtime.block_on([](GuardCounter& guards) -> Task<std::tuple<bool, bool, Duration>> {
    TaskTracker tracker;
    tracker.spawn(after(5s, 0)).detach();
    JoinHandle<int> stuck = tracker.spawn(guarded_forever(guards));
    const bool open_wait = (co_await timeout(10s, tracker.wait())).has_value();  // not closed yet
    tracker.close();
    const bool busy_wait = (co_await timeout(10s, tracker.wait())).has_value();  // `stuck` still runs
    spawn([](JoinHandle<int> stuck) -> Task<void> {
      co_await sleep(7s);
      stuck.abort();  // a cancelled task counts as gone
    }(std::move(stuck))).detach();
    co_await tracker.wait();
    co_return std::tuple{open_wait, busy_wait, now() - virtual_start()};
  }(guards));
  EXPECT_FALSE(open_wait);
  EXPECT_FALSE(busy_wait);
  EXPECT_EQ(done_at, 27s);
  EXPECT_EQ(guards.alive, 0);
}

}  // namespace
}  // namespace platform::runtime
