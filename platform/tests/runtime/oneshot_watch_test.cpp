// Oneshot and watch channels.

#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/time.hpp"
#include "platform/runtime/watch.hpp"
#include "support.hpp"

namespace platform::runtime {
namespace {

using namespace testing;

TEST(Oneshot, ValueOrClosure) {
  Runtime runtime = virtual_runtime();
  auto [value, unsent, unwanted, closed_seen] =
      runtime.block_on([]() -> Task<std::tuple<int, std::string, int, bool>> {
        auto [tx1, rx1] = oneshot::channel<int>();
        JoinHandle<void> sender = spawn([](oneshot::Sender<int> tx) -> Task<void> {
          co_await sleep(1s);
          std::move(tx).send(9);
        }(std::move(tx1)));
        const int value = (co_await rx1).value();

        auto [tx2, rx2] = oneshot::channel<int>();
        { auto drop = std::move(tx2); }
        const std::string unsent(to_string((co_await rx2).error()));

        auto [tx3, rx3] = oneshot::channel<int>();
        JoinHandle<void> watcher = spawn([](oneshot::Sender<int>& tx) -> Task<void> { co_await tx.closed(); }(tx3));
        co_await yield_now();
        { auto drop = std::move(rx3); }
        const bool closed_seen = (co_await timeout(1s, std::move(watcher))).has_value();
        const int unwanted = std::move(tx3).send(5).error();
        co_await sender;
        co_return std::tuple{value, unsent, unwanted, closed_seen};
      }());
  EXPECT_EQ(value, 9);
  EXPECT_EQ(unsent, "sender dropped without sending");
  EXPECT_EQ(unwanted, 5);
  EXPECT_TRUE(closed_seen);
}

TEST(Watch, ReceiversSeeTheLatestValueAndClosure) {
  Runtime runtime = virtual_runtime();
  struct Seen {
    int latest = 0;
    bool changed_again = true;
    int last = 0;
    std::string closed;
    bool send_without_receivers = true;
  };
  Seen seen = runtime.block_on([]() -> Task<Seen> {
    Seen seen;
    auto [tx, rx] = watch::channel<int>(0);
    for (int i = 1; i <= 3; ++i) tx.send(i);
    co_await rx.changed();
    seen.latest = rx.borrow_and_update();
    seen.changed_again = rx.has_changed().value();
    JoinHandle<void> sender = spawn([](watch::Sender<int> tx) -> Task<void> {
      co_await sleep(1s);
      tx.send(4);
    }(std::move(tx)));  // the sender goes right after its last send
    EXPECT_TRUE(co_await rx.changed());  // the last value still arrives
    seen.last = rx.borrow_and_update();
    seen.closed = to_string((co_await rx.changed()).error());
    co_await sender;

    auto [lonely, gone] = watch::channel<int>(0);
    { auto drop = std::move(gone); }
    seen.send_without_receivers = lonely.send(1).has_value();
    co_return seen;
  }());
  EXPECT_EQ(seen.latest, 3);
  EXPECT_FALSE(seen.changed_again);
  EXPECT_EQ(seen.last, 4);
  EXPECT_EQ(seen.closed, "watch sender dropped");
  EXPECT_FALSE(seen.send_without_receivers);
}

}  // namespace
}  // namespace platform::runtime
