// Timers, timeouts and intervals, mostly on the virtual clock.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/runtime/blocking.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/time.hpp"
#include "support.hpp"

namespace platform::runtime {
namespace {

using namespace testing;

Task<void> guarded_never_woken(GuardCounter& guards) {
  Guard guard(guards);
  co_await Notify().notified();
}

TEST(Time, SevenDayTimeoutFiresOnTheVirtualClockWithoutWaiting) {
  Runtime runtime = virtual_runtime();
  GuardCounter guards;
  auto [outcome, waited] = runtime.block_on([](GuardCounter& guards) -> Task<std::pair<bool, Duration>> {
    const Instant start = now();
    auto outcome = co_await timeout(std::chrono::days(7), guarded_never_woken(guards));
    co_return std::pair{outcome.has_value(), now() - start};
  }(guards));
  EXPECT_FALSE(outcome);
  EXPECT_EQ(waited, std::chrono::days(7));
  EXPECT_EQ(guards.alive, 0);  // the timed-out wait was dropped
  EXPECT_EQ(runtime.clock().now(), virtual_start() + std::chrono::days(7));
}

Task<void> record_wake(Duration delay, int id, std::vector<std::pair<int, Duration>>& wakes) {
  co_await sleep(delay);
  wakes.emplace_back(id, now() - virtual_start());
}

TEST(Time, TimersFireInDeadlineOrderAtTheirInstants) {
  Runtime runtime = virtual_runtime();
  std::vector<std::pair<int, Duration>> wakes;
  runtime.block_on([](std::vector<std::pair<int, Duration>>& wakes) -> Task<void> {
    std::vector<JoinHandle<void>> handles;
    const Duration delays[] = {30s, 10s, 20s, 10s};
    for (int id = 0; id < 4; ++id) handles.push_back(spawn(record_wake(delays[id], id, wakes)));
    for (auto& handle : handles) co_await handle;
  }(wakes));
  const std::vector<std::pair<int, Duration>> expected = {{1, 10s}, {3, 10s}, {2, 20s}, {0, 30s}};
  EXPECT_EQ(wakes, expected);
}

TEST(Time, TimeoutReturnsTheValueWhenTheWorkIsFirst) {
  struct Case {
    Duration work;
    Duration limit;
    bool completes;
    Duration waited;
  };
  const Case cases[] = {
      {5s, 10s, true, 5s},
      {10s, 5s, false, 5s},
      {0s, 0s, true, 0s},  // ready at once: the work is checked first
  };
  for (const Case& c : cases) {
    Runtime runtime = virtual_runtime();
    auto [completes, waited] = runtime.block_on([](Case c) -> Task<std::pair<bool, Duration>> {
      auto outcome = co_await timeout(c.limit, sleep(c.work));
      co_return std::pair{outcome.has_value(), now() - virtual_start()};
    }(c));
    EXPECT_EQ(completes, c.completes) << c.work.count();
    EXPECT_EQ(waited, c.waited) << c.work.count();
  }
}

TEST(Time, IntervalSkipsMissedTicks) {
  Runtime runtime = virtual_runtime();
  using Tick = std::pair<Duration, Duration>;  // scheduled for, delivered at
  auto ticks = runtime.block_on([]() -> Task<std::vector<Tick>> {
    std::vector<Tick> ticks;
    Interval every_ten = interval(10s);
    for (int i = 0; i < 4; ++i) {
      const Instant scheduled = co_await every_ten.tick();
      ticks.emplace_back(scheduled - virtual_start(), now() - virtual_start());
      if (i == 0) co_await sleep(35s);  // busy through the ticks at 10, 20 and 30
    }
    co_return ticks;
  }());
  // One late tick at once, then back on the original schedule.
  EXPECT_EQ(ticks, (std::vector<Tick>{{0s, 0s}, {10s, 35s}, {40s, 40s}, {50s, 50s}}));
}

TEST(Time, VirtualClockWaitsForRunningBlockingJobs) {
  Runtime runtime = virtual_runtime();
  auto outcome = runtime.block_on([]() -> Task<std::expected<std::expected<int, JoinError>, Elapsed>> {
    co_return co_await timeout(1s, spawn_blocking([] {
                                 std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                 return 3;
                               }));
  }());
  ASSERT_TRUE(outcome) << "virtual time ran ahead of a blocking job";
  EXPECT_EQ(outcome->value(), 3);
}

Task<bool> sleep_past(Duration delay) {
  const Instant deadline = now() + delay;
  co_await sleep_until(deadline);
  co_return now() >= deadline;
}

TEST(Time, RealTimersFireOnBothRuntimes) {
  Runtime current = Runtime::current_thread();
  EXPECT_TRUE(current.block_on(sleep_past(std::chrono::milliseconds(5))));

  // Many timers set from several workers re-arm the reactor's one timer in every order.
  Runtime multi = Runtime::multi_thread({.worker_threads = 4});
  std::vector<JoinHandle<bool>> handles;
  for (int i = 0; i < 64; ++i) handles.push_back(multi.spawn(sleep_past(std::chrono::milliseconds((i * 7) % 23))));
  for (auto& handle : handles) EXPECT_TRUE(handle.blocking_join().value());
}

// The calling thread's voluntary context switches so far: each is a sleep it woke from.
long voluntary_switches_of_this_thread() {
  std::ifstream status("/proc/thread-self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(line.find(':') + 1));
  }
  return -1;
}

Task<void> yield_once() { co_await yield_now(); }

// A quiet connection's loop: a short timer (an acknowledgement delay) is armed and dropped
// before it is due, then the worker sleeps until a longer one.
Task<long> wakes_over_dropped_timers(int cycles) {
  const long before = voluntary_switches_of_this_thread();
  for (int cycle = 0; cycle < cycles; ++cycle) {
    (void)co_await timeout(std::chrono::milliseconds(5), yield_once());
    co_await sleep(std::chrono::milliseconds(40));
  }
  co_return voluntary_switches_of_this_thread() - before;
}

TEST(Time, AWorkerSleepsThroughTimersDroppedBeforeTheyWereDue) {
  Runtime runtime = Runtime::multi_thread({.worker_threads = 1});
  constexpr int CYCLES = 20;
  const long wakes = runtime.spawn(wakes_over_dropped_timers(CYCLES)).blocking_join().value();
  ASSERT_GE(wakes, 0) << "no voluntary_ctxt_switches in /proc/thread-self/status";
  // One wake a cycle, for the longer timer; woken for each dropped timer too, it makes two.
  EXPECT_LT(wakes, CYCLES * 3 / 2);
}

}  // namespace
}  // namespace platform::runtime
