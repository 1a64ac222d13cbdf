// Semaphores, notifiers and cancellation tokens.

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/time.hpp"
#include "support.hpp"

namespace platform::runtime {
namespace {

using namespace testing;

// --- Semaphore ---

Task<void> hold_permit_forever(Semaphore semaphore) {
  auto permit = co_await semaphore.acquire();
  co_await Notify().notified();
}

TEST(Semaphore, CancelledTaskReleasesItsPermit) {
  Runtime runtime = Runtime::multi_thread({.worker_threads = 2});
  auto [held, released, reacquired] = runtime.block_on([]() -> Task<std::tuple<std::size_t, std::size_t, bool>> {
    Semaphore semaphore(1);
    JoinHandle<void> holder = spawn(hold_permit_forever(semaphore));
    while (semaphore.available_permits() != 0) co_await yield_now();
    const std::size_t held = semaphore.available_permits();
    holder.abort();
    co_await holder;
    const std::size_t released = semaphore.available_permits();
    co_return std::tuple{held, released, (co_await semaphore.acquire()).has_value()};
  }());
  EXPECT_EQ(held, 0u);
  EXPECT_EQ(released, 1u);
  EXPECT_TRUE(reacquired);
}

Task<void> acquire_and_record(Semaphore semaphore, std::size_t count, int id, std::vector<int>& order) {
  auto permit = co_await semaphore.acquire(count);
  order.push_back(id);
}

TEST(Semaphore, WaitsAreServedInOrderAndAPermitGrantedToACancelledWaitReturns) {
  Runtime runtime = Runtime::current_thread();
  struct Seen {
    std::vector<int> order_after_one;
    bool small_could_jump;
    std::vector<int> order_after_all;
    std::size_t available_after_abort;
  };
  Seen seen = runtime.block_on([]() -> Task<Seen> {
    Seen seen;
    Semaphore semaphore(3);
    std::vector<int> order;
    auto one = co_await semaphore.acquire(1);
    auto two = co_await semaphore.acquire(2);
    JoinHandle<void> big = spawn(acquire_and_record(semaphore, 2, 1, order));
    JoinHandle<void> small = spawn(acquire_and_record(semaphore, 1, 2, order));
    co_await yield_now();
    one->release();  // one free permit: the head of the line wants two, so nobody goes
    co_await yield_now();
    seen.order_after_one = order;
    seen.small_could_jump = semaphore.try_acquire(1).has_value();
    two->release();
    co_await big;
    co_await small;
    seen.order_after_all = order;

    // A wait that was granted its permits but cancelled before it ran gives them back.
    auto only = co_await semaphore.acquire(3);
    JoinHandle<void> late = spawn(acquire_and_record(semaphore, 3, 3, order));
    co_await yield_now();
    only->release();  // granted to `late`, which has not run yet
    late.abort();
    co_await late;
    seen.available_after_abort = semaphore.available_permits();
    co_return seen;
  }());
  EXPECT_TRUE(seen.order_after_one.empty());
  EXPECT_FALSE(seen.small_could_jump);
  EXPECT_EQ(seen.order_after_all, (std::vector<int>{1, 2}));
  EXPECT_EQ(seen.available_after_abort, 3u);
}

TEST(Semaphore, TryAcquireAndClose) {
  Runtime runtime = Runtime::current_thread();
  auto [no_permits, closed_try, closed_wait, outstanding_back] =
      runtime.block_on([]() -> Task<std::tuple<std::string, std::string, std::string, std::size_t>> {
        Semaphore semaphore(1);
        auto permit = semaphore.try_acquire(1);
        const auto none = semaphore.try_acquire(1);
        JoinHandle<std::expected<SemaphorePermit, AcquireError>> waiting =
            spawn([](Semaphore semaphore) -> Task<std::expected<SemaphorePermit, AcquireError>> {
              co_return co_await semaphore.acquire();
            }(semaphore));
        co_await yield_now();
        semaphore.close();
        auto woken = (co_await waiting).value();
        const auto after_close = semaphore.try_acquire(1);
        permit->release();  // permits out before close still count
        co_return std::tuple{std::string(to_string(none.error())), std::string(to_string(after_close.error())),
                             std::string(to_string(woken.error())), semaphore.available_permits()};
      }());
  EXPECT_EQ(no_permits, "no permits available");
  EXPECT_EQ(closed_try, "semaphore closed");
  EXPECT_EQ(closed_wait, "semaphore closed");
  EXPECT_EQ(outstanding_back, 1u);
}

TEST(Semaphore, TryAcquireOfSeveralPermitsIsAllOrNothingAndPermitsOutliveTheSemaphore) {
  std::optional<SemaphorePermit> kept;
  {
    Semaphore semaphore(3);
    auto two = semaphore.try_acquire(2);
    ASSERT_TRUE(two.has_value());
    EXPECT_EQ(two->count(), 2u);
    EXPECT_EQ(semaphore.try_acquire(2).error(), TryAcquireError::NoPermits);
    EXPECT_EQ(semaphore.available_permits(), 1u);  // a refused request takes nothing
    two->release();
    kept = std::move(*semaphore.try_acquire(3));
    EXPECT_EQ(semaphore.available_permits(), 0u);
  }
  kept.reset();  // gives its permits back to a semaphore no handle names any more
}

TEST(Semaphore, PermitsSaturateAtTheMaximum) {
  Semaphore semaphore(1);
  semaphore.add_permits(std::numeric_limits<std::size_t>::max());
  EXPECT_EQ(semaphore.available_permits(), Semaphore::MAX_PERMITS);
  EXPECT_EQ(Semaphore(std::numeric_limits<std::size_t>::max()).available_permits(), Semaphore::MAX_PERMITS);
}

// --- Notify ---

// Registers (or only creates) the wait, reports that it checked its condition, gives the
// notifier a chance to run, then waits.
Task<void> check_then_wait(Notify notify, bool enable, Notify checked) {
  Notified woken = notify.notified();
  if (enable) woken.enable();
  checked.notify_one();
  co_await yield_now();
  co_await yield_now();
  co_await woken;
}

TEST(Notify, AWaitRegisteredBeforeTheNotificationIsWoken) {
  struct Case {
    bool enable;
    bool notify_all;
  };
  const Case cases[] = {{true, true}, {false, true}, {true, false}, {false, false}};
  for (const Case& c : cases) {
    Runtime runtime = virtual_runtime();
    const bool woken = runtime.block_on([](Case c) -> Task<bool> {
      Notify notify, checked;
      JoinHandle<void> waiter = spawn(check_then_wait(notify, c.enable, checked));
      co_await checked.notified();  // the waiter has checked and not yet awaited
      if (c.notify_all) {
        notify.notify_waiters();
      } else {
        notify.notify_one();
      }
      co_return (co_await timeout(1h, std::move(waiter))).has_value();
    }(c));
    EXPECT_TRUE(woken) << "enable=" << c.enable << " notify_all=" << c.notify_all;
  }
}

TEST(Notify, NotifyOneStoresOnePermitAndNotifyWaitersNone) {
  Runtime runtime = virtual_runtime();
  auto woken = runtime.block_on([]() -> Task<std::vector<bool>> {
    Notify notify;
    std::vector<bool> woken;
    notify.notify_waiters();  // nobody registered: nothing stored
    woken.push_back((co_await timeout(1s, notify.notified())).has_value());
    notify.notify_one();
    notify.notify_one();
    woken.push_back((co_await timeout(1s, notify.notified())).has_value());
    woken.push_back((co_await timeout(1s, notify.notified())).has_value());
    co_return woken;
  }());
  EXPECT_EQ(woken, (std::vector<bool>{false, true, false}));
}

Task<void> wait_and_count(Notify notify, int& woken) {
  co_await notify.notified();
  ++woken;
}

TEST(Notify, ADroppedWaitPassesNotifyOneOn) {
  Runtime runtime = virtual_runtime();
  const int woken = runtime.block_on([]() -> Task<int> {
    Notify notify;
    int woken = 0;
    JoinHandle<void> first = spawn(wait_and_count(notify, woken));
    JoinHandle<void> second = spawn(wait_and_count(notify, woken));
    co_await yield_now();
    notify.notify_one();  // chooses `first`, which is dropped before it runs
    first.abort();
    co_await first;
    co_await timeout(1h, std::move(second));
    co_return woken;
  }());
  EXPECT_EQ(woken, 1);
}

TEST(Notify, AWaitEnabledByOneTaskMayBeAwaitedByAnother) {
  Runtime runtime = virtual_runtime();
  const bool woken = runtime.block_on([]() -> Task<bool> {
    Notify notify;
    Notified wait = notify.notified();
    wait.enable();
    JoinHandle<void> other = spawn([](Notified& wait) -> Task<void> { co_await wait; }(wait));
    co_await yield_now();
    notify.notify_one();
    co_return (co_await timeout(1h, std::move(other))).has_value();
  }());
  EXPECT_TRUE(woken);
}

// A worker whose registered turn loses a select to a timer, and which then drops the turn.
Task<bool> take_turn_or_time_out(Notify notify, Duration limit) {
  Notified turn = notify.notified();
  turn.enable();
  co_return (co_await select_in_order(sleep(limit), turn)).index() == 1;
}

TEST(Notify, ANotificationTakenByAWaitThatLosesASelectPassesOn) {
  for (const bool permit_first : {false, true}) {
    Runtime runtime = virtual_runtime();
    auto [worker_took_turn, passed_on] = runtime.block_on([](bool permit_first) -> Task<std::pair<bool, bool>> {
      Notify notify;
      if (permit_first) notify.notify_one();  // taken by the worker's enable(); its timer is due at once
      JoinHandle<bool> worker = spawn(take_turn_or_time_out(notify, permit_first ? 0s : 1s));
      if (!permit_first) {
        // Due with the worker's timer but set before it, so this task runs first at 1 s and
        // chooses the worker's turn while the worker's timer branch is already queued.
        co_await sleep(1s);
        notify.notify_one();
      }
      const bool took = (co_await worker).value();
      co_return std::pair{took, (co_await timeout(1h, notify.notified())).has_value()};
    }(permit_first));
    EXPECT_FALSE(worker_took_turn) << "permit_first=" << permit_first;
    EXPECT_TRUE(passed_on) << "permit_first=" << permit_first;
  }
}

Task<void> notify_after(Notify notify, Duration delay, bool everyone) {
  co_await sleep(delay);
  if (everyone) {
    notify.notify_waiters();
  } else {
    notify.notify_one();
  }
}

TEST(Notify, AnEnabledWaitCanBeMovedIntoATimeout) {
  Runtime runtime = virtual_runtime();
  auto woken = runtime.block_on([]() -> Task<std::vector<bool>> {
    Notify notify;
    std::vector<bool> woken;
    Notified early = notify.notified();  // notified before the move
    early.enable();
    notify.notify_one();
    woken.push_back((co_await timeout(1s, std::move(early))).has_value());
    for (const bool everyone : {false, true}) {  // notified while the moved wait waits
      Notified late = notify.notified();
      late.enable();
      spawn(notify_after(notify, 500ms, everyone)).detach();
      woken.push_back((co_await timeout(1s, std::move(late))).has_value());
    }
    Notified never = notify.notified();  // times out and is dropped: nothing left registered
    never.enable();
    woken.push_back((co_await timeout(1s, std::move(never))).has_value());
    notify.notify_one();
    woken.push_back((co_await timeout(1s, notify.notified())).has_value());
    co_return woken;
  }());
  EXPECT_EQ(woken, (std::vector<bool>{true, true, true, false, true}));
}

// --- CancellationToken ---

TEST(Cancellation, TheTreeCancelsDownwardsOnly) {
  CancellationToken root;
  CancellationToken child = root.child_token();
  std::optional<CancellationToken> middle = child.child_token();
  CancellationToken grandchild = middle->child_token();
  CancellationToken sibling = root.child_token();
  middle.reset();  // the grandchild still hangs off the tree

  sibling.cancel();
  EXPECT_TRUE(sibling.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(grandchild.is_cancelled());

  root.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_TRUE(root.child_token().is_cancelled());
}

TEST(Cancellation, DeepChainsOfChildTokensAreDroppedWithoutRecursion) {
  constexpr int DEPTH = 100'000;
  CancellationToken root;
  {
    // Only the newest token and one in the middle are kept.
    CancellationToken token = root;
    std::optional<CancellationToken> middle;
    for (int level = 1; level <= DEPTH; ++level) {
      token = token.child_token();
      if (level == DEPTH / 2) middle = token;
    }
    middle->cancel();
    EXPECT_TRUE(token.is_cancelled());
    EXPECT_FALSE(root.is_cancelled());
  }
  for (const bool leaf_first : {false, true}) {  // every token kept, dropped from either end
    std::vector<CancellationToken> chain(1);
    for (int level = 1; level < DEPTH; ++level) chain.push_back(chain.back().child_token());
    if (leaf_first) std::reverse(chain.begin(), chain.end());
    chain.erase(chain.begin(), chain.begin() + DEPTH / 2);
    // What is left still hangs together: cancelling its top reaches its bottom.
    CancellationToken& top = leaf_first ? chain.back() : chain.front();
    CancellationToken& bottom = leaf_first ? chain.front() : chain.back();
    EXPECT_FALSE(bottom.is_cancelled());
    top.cancel();
    EXPECT_TRUE(bottom.is_cancelled());
  }
}

Task<void> wait_cancelled(CancellationToken token, GuardCounter& guards) {
  Guard guard(guards);
  co_await token.cancelled();
}

TEST(Cancellation, CancellingFromAnotherThreadWakesEveryWaiter) {
  Runtime runtime = Runtime::multi_thread({.worker_threads = 4});
  CancellationToken root;
  GuardCounter guards;
  std::vector<JoinHandle<void>> waiters;
  for (int i = 0; i < 200; ++i) {
    CancellationToken token = i % 2 ? root.child_token() : root.child_token().child_token();
    waiters.push_back(runtime.spawn(wait_cancelled(token, guards)));
  }
  while (guards.alive < 200) std::this_thread::yield();
  root.cancel();
  for (auto& waiter : waiters) EXPECT_TRUE(waiter.blocking_join().has_value());
  EXPECT_EQ(guards.alive, 0);
}

TEST(Cancellation, RunUntilCancelledDropsTheWork) {
  Runtime runtime = virtual_runtime();
  GuardCounter guards;
  auto [finished, cancelled] = runtime.block_on([](GuardCounter& guards) -> Task<std::pair<std::optional<int>, std::optional<int>>> {
    CancellationToken token;
    auto finished = co_await run_until_cancelled(token, [](GuardCounter& guards) -> Task<int> {
      Guard guard(guards);
      co_await sleep(1s);
      co_return 4;
    }(guards));
    spawn([](CancellationToken token) -> Task<void> {
      co_await sleep(5s);
      token.cancel();
    }(token)).detach();
    auto cancelled = co_await run_until_cancelled(token, wait_cancelled(CancellationToken(), guards));
    co_return std::pair{finished, cancelled ? std::optional<int>(0) : std::nullopt};
  }(guards));
  EXPECT_EQ(finished, 4);
  EXPECT_FALSE(cancelled);
  EXPECT_EQ(guards.alive, 0);
}

}  // namespace
}  // namespace platform::runtime
