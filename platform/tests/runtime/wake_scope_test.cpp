// Wake scopes and gated tasks: waits that wake their owner instead of resuming, and tasks
// that run only when polled.

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "platform/runtime/unless_cancelled.hpp"
#include "platform/runtime/wake_scope.hpp"
#include "support.hpp"

namespace platform::runtime {
namespace {

using namespace testing;

Task<int> wait_then_answer(Notify notify, std::atomic<int>& steps, [[maybe_unused]] Guard guard) {
  steps.fetch_add(1);
  co_await notify.notified();
  steps.fetch_add(1);
  co_return 7;
}

// Waits until something armed in `events` (a watched wait) wakes the scope.
Task<void> wait_in(WakeScope& events) {
  auto woke = events.woken();
  co_await woke;
}

TEST(GatedTask, AWakeUpMarksItPendingAndOnlyPollRunsIt) {
  GuardCounter guards;
  std::atomic<int> steps{0};
  struct Seen {
    bool first_poll_finished, pending_before_wake, pending_after_wake;
    int steps_after_wake, answer;
  };
  Seen seen = virtual_runtime().block_on([](GuardCounter& counter, std::atomic<int>& count) -> Task<Seen> {
    Seen seen{};
    Notify notify;
    GatedTask<int> gated(wait_then_answer(notify, count, Guard(counter)));
    seen.first_poll_finished = gated.poll();
    seen.pending_before_wake = gated.pending();
    WakeScope events;
    auto gated_woken = gated.woken();
    const bool ready_at_once = events.watch(gated_woken);
    notify.notify_one();
    if (!ready_at_once) co_await wait_in(events);
    gated_woken.abandon_wait();
    seen.pending_after_wake = gated.pending();
    seen.steps_after_wake = count.load();  // woken, not run
    EXPECT_TRUE(gated.poll());
    seen.answer = gated.take();
    co_return seen;
  }(guards, steps));
  EXPECT_FALSE(seen.first_poll_finished);
  EXPECT_FALSE(seen.pending_before_wake);
  EXPECT_TRUE(seen.pending_after_wake);
  EXPECT_EQ(seen.steps_after_wake, 1);
  EXPECT_EQ(seen.answer, 7);
  EXPECT_EQ(steps.load(), 2);
  EXPECT_EQ(guards.alive.load(), 0);
}

TEST(GatedTask, DroppingAWokenTaskUnpolledRunsNothingMoreAndPassesItsNotificationOn) {
  GuardCounter guards;
  std::atomic<int> steps{0};
  const bool passed_on = virtual_runtime().block_on([](GuardCounter& counter, std::atomic<int>& count) -> Task<bool> {
    Notify notify;
    {
      GatedTask<int> gated(wait_then_answer(notify, count, Guard(counter)));
      EXPECT_FALSE(gated.poll());
      notify.notify_one();  // taken by the gated wait, which never runs again
      EXPECT_TRUE(gated.pending());
    }
    auto later = notify.notified();
    co_return (co_await timeout(std::chrono::seconds(1), std::move(later))).has_value();
  }(guards, steps));
  EXPECT_TRUE(passed_on);
  EXPECT_EQ(steps.load(), 1);
  EXPECT_EQ(guards.alive.load(), 0);
}

Task<int> sleep_then_answer(Duration pause, int answer) {
  co_await sleep(pause);
  co_return answer;
}

// The owner's own order decides at a shared wake-up: a cancellation, checked first, beats a
// task that was woken before it (both before the owner ran), which is then dropped unpolled.
TEST(WakeScope, TheOwnerChecksInItsOwnOrderAtEveryWakeUp) {
  struct Seen {
    int wake_ups;
    bool cancelled_first;
    int task_steps;
  };
  Seen seen = virtual_runtime().block_on([]() -> Task<Seen> {
    Seen seen{};
    CancellationToken token;
    Notify release;
    std::atomic<int> steps{0};
    GuardCounter guards;
    GatedTask<int> gated(wait_then_answer(release, steps, Guard(guards)));
    JoinHandle<void> releaser = spawn([](Notify operation, CancellationToken cancel) -> Task<void> {
      co_await sleep(std::chrono::seconds(5));
      operation.notify_one();  // the task is woken first ...
      cancel.cancel();         // ... and cancelled in the same run
    }(release, token));
    WakeScope events;
    auto cancelled = token.cancelled();
    auto gated_woken = gated.woken();
    for (;;) {
      if (token.is_cancelled()) {
        seen.cancelled_first = true;
        break;
      }
      if (gated.pending() && gated.poll()) break;
      const bool cancel_ready = events.watch(cancelled);
      const bool gated_ready = events.watch(gated_woken);
      if (!cancel_ready && !gated_ready) co_await wait_in(events);
      ++seen.wake_ups;
      cancelled.abandon_wait();
      gated_woken.abandon_wait();
    }
    seen.task_steps = steps.load();
    co_await releaser;
    co_return seen;
  }());
  EXPECT_TRUE(seen.cancelled_first);
  EXPECT_EQ(seen.task_steps, 1);  // started, never resumed after its wake-up
  EXPECT_EQ(seen.wake_ups, 1);
}

TEST(WakeScope, WatchedWaitsAreReadyAtOnceOrArmedAndCanBeWatchedAgain) {
  struct Seen {
    bool sleep_ready_early, sleep_ready_late, notified_after_abandon, stale_cancel_ready;
    Instant woke_at;
  };
  Seen seen = virtual_runtime().block_on([]() -> Task<Seen> {
    Seen seen{};
    const Instant start = now();
    WakeScope events;
    Sleep timer = sleep_until(start + std::chrono::seconds(3));
    Notify notify;
    auto changed = notify.notified();
    changed.enable();
    CancellationToken token;
    token.cancel();
    auto cancelled = token.cancelled();
    seen.stale_cancel_ready = events.watch(cancelled);
    seen.sleep_ready_early = events.watch(timer);
    EXPECT_FALSE(events.watch(changed));
    co_await wait_in(events);
    seen.woke_at = now();
    timer.abandon_wait();
    changed.abandon_wait();
    seen.sleep_ready_late = timer.await_ready();
    // A notification that arrives while the wait is withdrawn is kept for it.
    notify.notify_waiters();
    EXPECT_FALSE(events.has_wakeups());
    seen.notified_after_abandon = events.watch(changed);
    co_return seen;
  }());
  EXPECT_TRUE(seen.stale_cancel_ready);
  EXPECT_FALSE(seen.sleep_ready_early);
  EXPECT_TRUE(seen.sleep_ready_late);
  EXPECT_EQ(seen.woke_at, virtual_start() + std::chrono::seconds(3));
  EXPECT_TRUE(seen.notified_after_abandon);
}

// A gated task inside a gated task: wake-ups climb from the inner scope through the outer
// one to the task.
TEST(GatedTask, ScopesNest) {
  const int answer = virtual_runtime().block_on([]() -> Task<int> {
    GatedTask<int> outer([]() -> Task<int> {
      GatedTask<int> inner(sleep_then_answer(std::chrono::seconds(2), 40));
      WakeScope events;
      auto inner_woken = inner.woken();
      while (!(inner.pending() && inner.poll())) {
        if (!events.watch(inner_woken)) co_await wait_in(events);
        inner_woken.abandon_wait();
      }
      co_return inner.take() + 2;
    }());
    WakeScope events;
    auto outer_woken = outer.woken();
    while (!(outer.pending() && outer.poll())) {
      if (!events.watch(outer_woken)) co_await wait_in(events);
      outer_woken.abandon_wait();
    }
    co_return outer.take();
  }());
  EXPECT_EQ(answer, 42);
}

// A gated task that keeps giving way lets the other tasks run between its polls.
TEST(GatedTask, AYieldingTaskLetsOtherTasksRun) {
  const int rounds = virtual_runtime().block_on([]() -> Task<int> {
    std::atomic<bool> stop{false};
    GatedTask<int> spinner([](std::atomic<bool>& until) -> Task<int> {
      int count = 0;
      for (;;) {
        if (until.load()) co_return count;
        ++count;
        co_await yield_now();
      }
    }(stop));
    JoinHandle<void> other = spawn([](std::atomic<bool>& flag) -> Task<void> {
      flag.store(true);
      co_return;
    }(stop));
    WakeScope events;
    auto spinner_woken = spinner.woken();
    while (!(spinner.pending() && spinner.poll())) {
      if (!events.watch(spinner_woken)) co_await wait_in(events);
      spinner_woken.abandon_wait();
    }
    co_await other;
    co_return spinner.take();
  }());
  EXPECT_GE(rounds, 1);
}

// Wake-ups from another thread while the owner watches: every item sent reaches the gated
// receiver (TSan checks the hand-over between the threads).
TEST(GatedTask, WakeUpsFromAnotherThread) {
  constexpr int ITEMS = 2000;
  Runtime runtime = Runtime::multi_thread({.worker_threads = 2});
  const int received = runtime.block_on([]() -> Task<int> {
    auto [tx, rx] = mpsc::unbounded_channel<int>();
    std::thread producer([sender = std::move(tx)]() mutable {
      for (int k = 0; k < ITEMS; ++k) {
        if (!sender.send(k)) return;
        if (k % 64 == 0) std::this_thread::yield();
      }
      auto closing = std::move(sender);
    });
    GatedTask<int> gated([](mpsc::UnboundedReceiver<int> receiver) -> Task<int> {
      int count = 0;
      for (;;) {
        auto item = co_await receiver.recv();
        if (!item) co_return count;
        ++count;
      }
    }(std::move(rx)));
    WakeScope events;
    auto gated_woken = gated.woken();
    while (!(gated.pending() && gated.poll())) {
      if (!events.watch(gated_woken)) co_await wait_in(events);
      gated_woken.abandon_wait();
    }
    producer.join();
    co_return gated.take();
  }());
  EXPECT_EQ(received, ITEMS);
}

Task<void> notified_once(Notify notify) { co_await notify.notified(); }

// A poll loop that watches a gated wait in its scope until the wait finishes. The gated wait
// outlives the scope: it is `outside` the loop's frame when given, else declared before the
// scope in the frame.
Task<void> watch_until_notified(Notify notify, GatedWait<void>* outside, std::atomic<bool>& parked) {
  GatedWait<void> own;
  GatedWait<void>& gated = outside != nullptr ? *outside : own;
  gated.start(notified_once(notify));
  WakeScope events;
  for (;;) {
    if (gated.poll()) co_return;
    if (!gated.watch(events)) {
      parked.store(true);
      auto woke = events.woken();
      co_await woke;
    }
    gated.abandon_wait();
  }
}

// The loop is dropped while its gated wait is still watched in the scope that goes with the
// loop's frame; the wait's wake-up comes before or after the drop, and the wait is withdrawn
// after the scope is gone. Nothing may reach the scope any more, and the notification the
// dropped wait took passes on.
struct OutlivedScopeCase {
  const char* name;
  bool wait_outside_frame;
  bool woken_before_drop;
};

class WaitOutlivesItsScope : public ::testing::TestWithParam<OutlivedScopeCase> {};

TEST_P(WaitOutlivesItsScope, DroppingThePollLoopLeavesTheWaitHarmless) {
  const OutlivedScopeCase& row = GetParam();
  struct Seen {
    bool loop_cancelled, passed_on;
  };
  const Seen seen = virtual_runtime().block_on([](OutlivedScopeCase row) -> Task<Seen> {
    Notify notify;
    std::optional<GatedWait<void>> outside;
    if (row.wait_outside_frame) outside.emplace();
    std::atomic<bool> parked{false};
    JoinHandle<void> loop = spawn(watch_until_notified(notify, outside ? &*outside : nullptr, parked));
    while (!parked.load()) co_await yield_now();
    if (row.woken_before_drop) notify.notify_one();  // the loop is woken, not yet run
    loop.abort();
    auto ended = co_await loop;
    if (!row.woken_before_drop) notify.notify_one();
    outside.reset();
    auto later = notify.notified();
    const bool passed_on = (co_await timeout(std::chrono::seconds(1), std::move(later))).has_value();
    co_return Seen{!ended.has_value() && ended.error().is_cancelled(), passed_on};
  }(row));
  EXPECT_TRUE(seen.loop_cancelled) << row.name;
  EXPECT_TRUE(seen.passed_on) << row.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WaitOutlivesItsScope,
    ::testing::Values(OutlivedScopeCase{"declared before the scope, woken before the drop", false, true},
                      OutlivedScopeCase{"outside the frame, woken before the drop", true, true},
                      OutlivedScopeCase{"outside the frame, woken after the drop", true, false}),
    [](const ::testing::TestParamInfo<OutlivedScopeCase>& info) {
      std::string name;
      for (const char* c = info.param.name; *c != '\0'; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
      return name;
    });

TEST(UnlessCancelled, TheOperationsResultOrNothingOnceTheTokenFiredAndTheTokenWinsATie) {
  struct Seen {
    std::optional<int> plain, cancelled_before, tie;
  };
  Seen seen = virtual_runtime().block_on([]() -> Task<Seen> {
    Seen seen{};
    auto answer = []() -> Task<int> { co_return 7; };
    CancellationToken open;
    auto plain = unless_cancelled(open, answer());
    seen.plain = co_await plain;

    CancellationToken fired;
    fired.cancel();
    auto refused = unless_cancelled(fired, answer());
    seen.cancelled_before = co_await refused;

    // The operation and the cancellation wake the wait together: the token is looked at first.
    CancellationToken token;
    Notify notify;
    auto waits = [](Notify signal) -> Task<int> {
      co_await signal.notified();
      co_return 9;
    };
    auto racing = spawn(unless_cancelled(token, waits(notify)));
    co_await yield_now();
    notify.notify_one();
    token.cancel();
    auto outcome = co_await racing;
    seen.tie = outcome.value();
    co_return seen;
  }());
  EXPECT_EQ(seen.plain, 7);
  EXPECT_EQ(seen.cancelled_before, std::nullopt);
  EXPECT_EQ(seen.tie, std::nullopt);
}

}  // namespace
}  // namespace platform::runtime
