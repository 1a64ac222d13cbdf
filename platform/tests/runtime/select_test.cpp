// select() and select_in_order(): who wins, and what happens to the losers.

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/time.hpp"
#include "support.hpp"

namespace platform::runtime {
namespace {

using namespace testing;

Task<int> ready(int value) { co_return value; }

TEST(Select, InOrderPrefersTheFirstReadyBranchAndUnbiasedPicksEither) {
  Runtime runtime = Runtime::current_thread();
  auto [in_order, unbiased] = runtime.block_on([]() -> Task<std::pair<std::vector<int>, std::vector<int>>> {
    std::vector<int> in_order(2), unbiased(2);
    for (int pass = 0; pass < 200; ++pass) {
      ++in_order[(co_await select_in_order(ready(0), ready(1))).index()];
      ++unbiased[(co_await select(ready(0), ready(1))).index()];
    }
    co_return std::pair{in_order, unbiased};
  }());
  EXPECT_EQ(in_order, (std::vector<int>{200, 0}));
  EXPECT_GT(unbiased[0], 0);
  EXPECT_GT(unbiased[1], 0);
}

Task<int> guarded_wait(GuardCounter& guards, Duration delay, int value) {
  Guard guard(guards);
  co_await sleep(delay);
  co_return value;
}

TEST(Select, LosersAreDestroyedBeforeSelectReturns) {
  Runtime runtime = virtual_runtime();
  GuardCounter guards;
  auto [index, value, alive] = runtime.block_on([](GuardCounter& guards) -> Task<std::tuple<std::size_t, int, int>> {
    auto first = co_await select(guarded_wait(guards, 1h, 1), guarded_wait(guards, 1s, 2), guarded_wait(guards, 2h, 3));
    const int alive = guards.alive;
    // The losers' timers must be gone from the heap: reaching their deadlines must not
    // touch their destroyed frames.
    co_await sleep(3h);
    co_return std::tuple{first.index(), std::get<1>(first), alive};
  }(guards));
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(value, 2);
  EXPECT_EQ(alive, 0);
  EXPECT_EQ(guards.created, 3);
}

Task<std::optional<int>> receive_one(mpsc::Receiver<int>& rx) { co_return co_await rx.recv(); }

// The caller keeps the select's task after awaiting it: the losers must be gone anyway,
// or the receive would go on and swallow the next item.
TEST(Select, AStoredSelectHasDroppedItsLosersWhenItReturns) {
  Runtime runtime = virtual_runtime();
  GuardCounter guards;
  for (const bool in_order : {true, false}) {
    for (int pass = 0; pass < 8; ++pass) {
      auto [index, item, alive] = runtime.block_on(
          [](bool in_order, GuardCounter& guards) -> Task<std::tuple<std::size_t, std::optional<int>, int>> {
            auto [tx, rx] = mpsc::channel<int>(4);
            Notify go;
            go.notify_one();
            auto pending = in_order ? select_in_order(receive_one(rx), go.notified(), guarded_wait(guards, 1s, 0))
                                    : select(receive_one(rx), go.notified(), guarded_wait(guards, 1s, 0));
            auto first = co_await pending;
            const int alive = guards.alive;
            (void)tx.try_send(7);
            co_await yield_now();
            co_await sleep(2s);
            auto item = rx.try_recv();
            co_return std::tuple{first.index(), item ? std::optional<int>(*item) : std::nullopt, alive};
          }(in_order, guards));
      EXPECT_EQ(index, 1u);
      EXPECT_EQ(item, 7) << "in_order=" << in_order;
      EXPECT_EQ(alive, 0);
    }
  }
}

// timeout() and run_until_cancelled() return tasks too, which may be kept and awaited
// later: they own what was moved into them.
TEST(Select, KeptTimeoutsAndCancellableRunsOwnWhatWasMovedIn) {
  Runtime runtime = virtual_runtime();
  GuardCounter guards;
  auto [in_time, late, cancelled] = runtime.block_on(
      [](GuardCounter& guards) -> Task<std::tuple<std::optional<int>, bool, bool>> {
        CancellationToken token;
        auto in_time = timeout(1h, guarded_wait(guards, 1s, 5));
        auto late = timeout(1s, guarded_wait(guards, 1h, 6));
        auto cancellable = run_until_cancelled(token, guarded_wait(guards, 1s, 7));
        token.cancel();
        auto first = co_await in_time;
        auto second = co_await late;
        auto third = co_await cancellable;
        co_return std::tuple{first ? std::optional<int>(*first) : std::nullopt, !second, !third};
      }(guards));
  EXPECT_EQ(in_time, 5);
  EXPECT_TRUE(late);
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(guards.alive, 0);
}

Task<int> throw_after(Duration delay) {
  co_await sleep(delay);
  throw std::runtime_error("branch failed");
}

TEST(Select, ABranchThatThrowsWinsAndTheExceptionPropagates) {
  Runtime runtime = virtual_runtime();
  GuardCounter guards;
  EXPECT_THROW(runtime.block_on([](GuardCounter& guards) -> Task<void> {
                 co_await select(guarded_wait(guards, 1h, 1), throw_after(1s));
               }(guards)),
               std::runtime_error);
  EXPECT_EQ(guards.alive, 0);
}

Task<int> three_steps() {
  int total = 0;
  for (int step = 1; step <= 3; ++step) {
    co_await sleep(1s);
    total += step;
  }
  co_return total;
}

TEST(Select, AnLvalueTaskKeepsRunningAcrossSelects) {
  Runtime runtime = virtual_runtime();
  auto [value, timeouts] = runtime.block_on([]() -> Task<std::pair<int, int>> {
    Task<int> work = three_steps();
    int timeouts = 0;
    for (;;) {
      auto first = co_await select_in_order(work, sleep(700ms));
      if (first.index() == 0) co_return std::pair{std::get<0>(first), timeouts};
      ++timeouts;
    }
  }());
  EXPECT_EQ(value, 6);
  EXPECT_EQ(timeouts, 4);  // at 0.7, 1.4, 2.1 and 2.8 s; done at 3 s
}

TEST(Select, AnEnabledNotifiedUsedInPlaceKeepsItsRegistration) {
  Runtime runtime = virtual_runtime();
  auto indexes = runtime.block_on([]() -> Task<std::vector<std::size_t>> {
    Notify notify;
    Notified changed = notify.notified();
    changed.enable();
    std::vector<std::size_t> indexes;
    indexes.push_back((co_await select(changed, sleep(1s))).index());  // nothing yet: the timer
    notify.notify_one();  // reaches the still-registered wait, not a stored permit
    indexes.push_back((co_await select(changed, sleep(1s))).index());
    Notified other = notify.notified();
    indexes.push_back((co_await select(std::move(other), sleep(1s))).index());  // no permit left
    co_return indexes;
  }());
  EXPECT_EQ(indexes, (std::vector<std::size_t>{1, 0, 1}));
}

}  // namespace
}  // namespace platform::runtime
