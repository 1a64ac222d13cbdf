// Spawning, joining, aborting and shutting down tasks.

#include <gtest/gtest.h>
#include <pthread.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "support.hpp"

namespace platform::runtime {
namespace {

using namespace testing;

struct Flavor {
  const char* name;
  Runtime (*make)();
};

const Flavor FLAVORS[] = {
    {"current_thread", [] { return Runtime::current_thread(); }},
    {"multi_thread", [] { return Runtime::multi_thread({.worker_threads = 3}); }},
    {"one_worker", [] { return Runtime::multi_thread({.worker_threads = 1}); }},
};

class EachFlavor : public ::testing::TestWithParam<Flavor> {};

INSTANTIATE_TEST_SUITE_P(Runtime, EachFlavor, ::testing::ValuesIn(FLAVORS),
                         [](const auto& info) { return std::string(info.param.name); });

Task<int> fail_after_yield(GuardCounter& guards) {
  Guard guard(guards);
  co_await yield_now();
  throw std::runtime_error("bad input");
}

Task<int> value_after_yield(int value) {
  co_await yield_now();
  co_return value;
}

TEST_P(EachFlavor, ThrowingTaskIsAFailedJoinAndTheRuntimeGoesOn) {
  Runtime runtime = GetParam().make();
  GuardCounter guards;
  auto outcome = runtime.block_on([](GuardCounter& guards) -> Task<std::expected<int, JoinError>> {
    co_return co_await spawn(fail_after_yield(guards));
  }(guards));
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().is_panic());
  EXPECT_EQ(to_string(outcome.error()), "task panicked: bad input");
  EXPECT_EQ(guards.alive, 0);
  EXPECT_EQ(runtime.block_on(value_after_yield(7)), 7);
}

TEST_P(EachFlavor, BlockOnRethrowsWhatTheTaskThrew) {
  Runtime runtime = GetParam().make();
  GuardCounter guards;
  EXPECT_THROW(runtime.block_on(fail_after_yield(guards)), std::runtime_error);
}

Task<void> wait_forever(GuardCounter& guards, Notify never) {
  Guard guard(guards);
  co_await never.notified();
}

TEST_P(EachFlavor, AbortDestroysTheSuspendedFrame) {
  Runtime runtime = GetParam().make();
  GuardCounter guards;
  struct Seen {
    std::expected<void, JoinError> outcome;
    int guards_at_join;
  };
  Seen seen = runtime.block_on([](GuardCounter& guards) -> Task<Seen> {
    JoinHandle<void> handle = spawn(wait_forever(guards, Notify()));
    while (guards.alive == 0) co_await yield_now();
    handle.abort();
    auto outcome = co_await handle;
    co_return Seen{outcome, guards.alive};
  }(guards));
  ASSERT_FALSE(seen.outcome);
  EXPECT_TRUE(seen.outcome.error().is_cancelled());
  EXPECT_EQ(to_string(seen.outcome.error()), "task was cancelled");
  EXPECT_EQ(seen.guards_at_join, 0);  // released before the join completed
}

Task<int> guarded_value(Guard, int value) { co_return value; }

TEST(Spawn, AbortBeforeTheFirstRunDestroysTheParameters) {
  Runtime runtime = Runtime::current_thread();
  GuardCounter guards;
  auto outcome = runtime.block_on([](GuardCounter& guards) -> Task<std::expected<int, JoinError>> {
    JoinHandle<int> handle = spawn(guarded_value(Guard(guards), 1));
    handle.abort();
    co_return co_await handle;
  }(guards));
  EXPECT_FALSE(outcome);
  EXPECT_EQ(guards.created, 1);
  EXPECT_EQ(guards.alive, 0);
}

TEST(Spawn, AbortAfterCompletionKeepsTheValue) {
  Runtime runtime = Runtime::current_thread();
  auto outcome = runtime.block_on([]() -> Task<std::expected<int, JoinError>> {
    JoinHandle<int> handle = spawn(value_after_yield(5));
    while (!handle.is_finished()) co_await yield_now();
    handle.abort();
    co_return co_await handle;
  }());
  EXPECT_EQ(outcome, 5);
}

Task<void> set_when_notified(Notify go, std::atomic<bool>& done) {
  co_await go.notified();
  done = true;
}

TEST(Spawn, DroppedHandleDetachesTheTask) {
  Runtime runtime = Runtime::current_thread();
  std::atomic<bool> done = false;
  Notify go;
  runtime.block_on([](Notify go, std::atomic<bool>& done) -> Task<void> {
    spawn(set_when_notified(go, done)).detach();
    co_await yield_now();
    go.notify_one();
    while (!done) co_await yield_now();
  }(go, done));
  EXPECT_TRUE(done);
}

Task<std::string> thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  co_return std::string(name);
}

TEST(Spawn, WorkerThreadsCarryTheGivenName) {
  Runtime runtime = Runtime::multi_thread({.worker_threads = 2, .thread_name = "mesh-vpn"});
  EXPECT_EQ(runtime.block_on(thread_name()), "mesh-vpn");
}

// A release step that reads the clock and spawns follow-up work, as a connection that
// closes politely would; at shut-down the follow-up is cancelled at once.
class FollowUpOnRelease {
 public:
  explicit FollowUpOnRelease(std::optional<JoinHandle<int>>& follow_up) : follow_up_(follow_up) {}
  ~FollowUpOnRelease() {
    (void)now();
    follow_up_ = spawn(value_after_yield(1));
  }

 private:
  std::optional<JoinHandle<int>>& follow_up_;
};

Task<void> wait_forever_with_follow_up(GuardCounter& guards, Notify never, std::optional<JoinHandle<int>>& follow_up) {
  FollowUpOnRelease release(follow_up);
  co_await wait_forever(guards, never);
}

TEST(Spawn, ShutdownDestroysTheFramesOfWaitingTasks) {
  GuardCounter guards;
  Notify never;
  JoinHandle<void> survivor;
  std::optional<JoinHandle<int>> follow_up;
  {
    Runtime runtime = Runtime::multi_thread({.worker_threads = 2});
    for (int i = 0; i < 8; ++i) runtime.spawn(wait_forever(guards, never)).detach();
    runtime.spawn(wait_forever_with_follow_up(guards, never, follow_up)).detach();
    survivor = runtime.spawn(wait_forever(guards, never));
    while (guards.alive < 10) std::this_thread::yield();
  }
  EXPECT_EQ(guards.alive, 0);
  ASSERT_TRUE(follow_up.has_value());
  EXPECT_TRUE(follow_up->blocking_join().error().is_cancelled());
  auto outcome = survivor.blocking_join();  // a handle may outlive its runtime
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().is_cancelled());
}

// Aborts race with completion and with wake-ups from another thread: every task must end
// exactly once, as a value or as Cancelled, and drop everything it held.
Task<int> wait_then_answer(GuardCounter& guards, CancellationToken go, int value) {
  Guard guard(guards);
  co_await go.cancelled();
  co_await yield_now();
  co_return value;
}

TEST(Spawn, AbortRacesWithCompletionOnTheMultiThreadRuntime) {
  constexpr int TASKS = 2000;
  Runtime runtime = Runtime::multi_thread({.worker_threads = 4});
  GuardCounter guards;
  CancellationToken go;
  std::vector<CancellationToken> gates;
  std::vector<JoinHandle<int>> handles;
  for (int i = 0; i < TASKS; ++i) {
    gates.push_back(go.child_token());
    handles.push_back(runtime.spawn(wait_then_answer(guards, gates.back(), i)));
  }
  std::thread opener([&] {
    for (int i = TASKS - 1; i >= 0; --i) gates[i].cancel();
  });
  for (int i = 0; i < TASKS; i += 2) handles[i].abort();
  opener.join();
  int values = 0;
  for (int i = 0; i < TASKS; ++i) {
    auto outcome = handles[i].blocking_join();
    if (outcome) {
      EXPECT_EQ(*outcome, i);
      ++values;
    } else {
      EXPECT_TRUE(outcome.error().is_cancelled());
      EXPECT_EQ(i % 2, 0) << "only aborted tasks may be cancelled";
    }
  }
  EXPECT_GE(values, TASKS / 2);
  EXPECT_EQ(guards.alive, 0);
}

Task<int> ping_pong(int rounds) {
  int total = 0;
  for (int i = 0; i < rounds; ++i) total += (co_await spawn(value_after_yield(1))).value();
  co_return total;
}

TEST(Spawn, TasksSpawnedFromTasksAcrossWorkers) {
  Runtime runtime = Runtime::multi_thread({.worker_threads = 4});
  std::vector<JoinHandle<int>> handles;
  for (int i = 0; i < 16; ++i) handles.push_back(runtime.spawn(ping_pong(200)));
  for (auto& handle : handles) EXPECT_EQ(handle.blocking_join().value(), 200);
}

}  // namespace
}  // namespace platform::runtime
