#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/runtime/blocking.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/join_set.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/task_tracker.hpp"
#include "platform/runtime/time.hpp"
#include "platform/runtime/watch.hpp"

namespace platform::runtime {
namespace {

Task<int> add(int a, int b) { co_return a + b; }

Task<int> sum_children() {
  int total = 0;
  for (int i = 0; i < 5; ++i) total += co_await add(i, 1);
  co_return total;
}

TEST(Spawn, BlockOnReturnsTheValue) {
  auto runtime = Runtime::current_thread();
  EXPECT_EQ(runtime.block_on(sum_children()), 15);
}

Task<int> everything() {
  auto [tx, rx] = mpsc::channel<int>(2);
  co_await tx.send(1);
  auto v = co_await rx.recv();
  Semaphore sem(1);
  auto p = co_await sem.acquire();
  Notify n;
  n.notify_one();
  co_await n.notified();
  auto [otx, orx] = oneshot::channel<int>();
  std::move(otx).send(5);
  auto ov = co_await orx;
  auto [wtx, wrx] = watch::channel<int>(0);
  wtx.send(3);
  co_await wrx.changed();
  CancellationToken token;
  auto child = token.child_token();
  token.cancel();
  co_await child.cancelled();
  JoinSet<int> set;
  set.spawn(add(1, 2));
  auto j = co_await set.join_next();
  TaskTracker tracker;
  tracker.spawn(add(1, 1)).detach();
  tracker.close();
  co_await tracker.wait();
  co_await sleep(std::chrono::hours(24 * 7));
  auto t = co_await timeout(std::chrono::seconds(1), sleep(std::chrono::seconds(2)));
  auto b = co_await spawn_blocking([] { return 7; });
  auto s = co_await select(sleep(std::chrono::seconds(1)), add(2, 2));
  co_return *v + *ov + wrx.borrow() + **j + (t ? 100 : 0) + *b + static_cast<int>(s.index());
}

TEST(Spawn, Everything) {
  auto runtime = Runtime::current_thread({.virtual_time = true});
  EXPECT_EQ(runtime.block_on(everything()), 1 + 5 + 3 + 3 + 7 + 1);
}

}  // namespace
}  // namespace platform::runtime
