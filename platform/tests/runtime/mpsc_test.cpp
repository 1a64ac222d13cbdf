// Multi-producer channels: back-pressure, closure, permits, cancel-safety.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/runtime/detail/ring_queue.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/time.hpp"
#include "support.hpp"

namespace platform::runtime {
namespace {

using namespace testing;

Task<std::vector<int>> drain(mpsc::Receiver<int>& rx) {
  std::vector<int> items;
  while (std::optional<int> item = co_await rx.recv()) items.push_back(*item);
  co_return items;
}

TEST(Mpsc, AFullChannelHoldsSendersBackAndTrySendReportsFull) {
  Runtime runtime = virtual_runtime();
  struct Seen {
    std::string full_text;
    int returned_value = 0;
    bool sender_waited = false;
    std::vector<int> received;
  };
  Seen seen = runtime.block_on([]() -> Task<Seen> {
    Seen seen;
    auto [tx, rx] = mpsc::channel<int>(2);
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_TRUE(tx.try_send(2));
    auto full = tx.try_send(3);
    seen.full_text = to_string(full.error());
    seen.returned_value = full.error().value;
    JoinHandle<void> sender = spawn([](mpsc::Sender<int> tx) -> Task<void> {
      co_await tx.send(3);
      co_await tx.send(4);
    }(tx));
    co_await sleep(1s);
    seen.sender_waited = !sender.is_finished();
    { auto drop = std::move(tx); }
    seen.received = co_await drain(rx);  // frees room as it goes; ends when the sender is gone
    co_return seen;
  }());
  EXPECT_EQ(seen.full_text, "channel full");
  EXPECT_EQ(seen.returned_value, 3);
  EXPECT_TRUE(seen.sender_waited);
  EXPECT_EQ(seen.received, (std::vector<int>{1, 2, 3, 4}));
}

TEST(Mpsc, ReceiversSeeClosureOnlyAfterTheQueuedItems) {
  enum class Closer { LastSenderDropped, ReceiverClosed };
  for (Closer closer : {Closer::LastSenderDropped, Closer::ReceiverClosed}) {
    Runtime runtime = virtual_runtime();
    auto [received, send_after_close, try_after] =
        runtime.block_on([](Closer closer) -> Task<std::tuple<std::vector<int>, bool, std::string>> {
          auto [tx, rx] = mpsc::channel<int>(8);
          for (int i = 1; i <= 3; ++i) co_await tx.send(i);
          bool send_after_close = false;
          if (closer == Closer::LastSenderDropped) {
            auto copy = tx;
            { auto drop = std::move(tx); }
            co_await copy.send(4);
          } else {
            co_await tx.send(4);
            rx.close();
            auto refused = co_await tx.send(5);
            send_after_close = refused.has_value();
            EXPECT_EQ(refused.error().value, 5);
          }
          std::vector<int> received = co_await drain(rx);
          co_return std::tuple{received, send_after_close, std::string(to_string(rx.try_recv().error()))};
        }(closer));
    EXPECT_EQ(received, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_FALSE(send_after_close);
    EXPECT_EQ(try_after, "channel closed");
  }
}

TEST(Mpsc, DroppingTheReceiverFailsWaitingSenders) {
  Runtime runtime = virtual_runtime();
  auto [outcome, closed_seen] = runtime.block_on([]() -> Task<std::pair<std::optional<int>, bool>> {
    auto [tx, rx] = mpsc::channel<int>(1);
    co_await tx.send(1);
    JoinHandle<std::expected<void, mpsc::SendError<int>>> blocked =
        spawn([](mpsc::Sender<int> tx) -> Task<std::expected<void, mpsc::SendError<int>>> {
          co_return co_await tx.send(2);
        }(tx));
    JoinHandle<void> watcher = spawn([](mpsc::Sender<int> tx) -> Task<void> { co_await tx.closed(); }(tx));
    co_await yield_now();
    { auto drop = std::move(rx); }
    auto result = (co_await blocked).value();
    const bool closed_seen = (co_await timeout(1s, std::move(watcher))).has_value();
    co_return std::pair{result ? std::nullopt : std::optional<int>(result.error().value), closed_seen};
  }());
  EXPECT_EQ(outcome, 2);
  EXPECT_TRUE(closed_seen);
}

TEST(Mpsc, PermitsHoldASlotUntilUsedOrDropped) {
  Runtime runtime = virtual_runtime();
  auto [while_held, after_drop, received] = runtime.block_on([]() -> Task<std::tuple<bool, bool, std::vector<int>>> {
    auto [tx, rx] = mpsc::channel<int>(1);
    std::optional<mpsc::Permit<int>> permit = (co_await tx.reserve()).value();
    const bool while_held = tx.try_send(1).has_value();
    permit.reset();
    const bool after_drop = tx.try_send(2).has_value();
    JoinHandle<void> reserver = spawn([](mpsc::Sender<int> tx) -> Task<void> {
      auto slot = co_await tx.reserve();  // waits: the slot holds 2
      std::move(*slot).send(3);
    }(tx));
    co_await yield_now();
    { auto drop = std::move(tx); }
    std::vector<int> received = co_await drain(rx);
    co_await reserver;
    co_return std::tuple{while_held, after_drop, received};
  }());
  EXPECT_FALSE(while_held);
  EXPECT_TRUE(after_drop);
  EXPECT_EQ(received, (std::vector<int>{2, 3}));
}

TEST(Mpsc, ADroppedReceiveLosesNoItem) {
  Runtime runtime = virtual_runtime();
  auto [first_index, item] = runtime.block_on([]() -> Task<std::pair<std::size_t, std::optional<int>>> {
    auto [tx, rx] = mpsc::channel<int>(4);
    Notify other;
    JoinHandle<std::pair<std::size_t, std::optional<int>>> receiver =
        spawn([](mpsc::Receiver<int>& rx, Notify other) -> Task<std::pair<std::size_t, std::optional<int>>> {
          auto first = co_await select_in_order(other.notified(), rx.recv());
          co_return std::pair{first.index(), co_await rx.recv()};
        }(rx, other));
    co_await yield_now();
    other.notify_one();  // both branches are woken before the receiver runs;
    tx.try_send(7);      // the first one wins and the receive is dropped
    co_return (co_await receiver).value();
  }());
  EXPECT_EQ(first_index, 0u);
  EXPECT_EQ(item, 7);
}

TEST(Mpsc, ASendDroppedAfterItWasGivenRoomHasSentNothing) {
  Runtime runtime = virtual_runtime();
  auto received = runtime.block_on([]() -> Task<std::vector<int>> {
    auto [tx, rx] = mpsc::channel<int>(1);
    co_await tx.send(1);
    JoinHandle<void> sender = spawn([](mpsc::Sender<int> tx) -> Task<void> { co_await tx.send(2); }(tx));
    co_await yield_now();  // the sender waits for room
    std::vector<int> received;
    received.push_back(*co_await rx.recv());  // room for the sender, which has not run
    sender.abort();
    co_await sender;
    EXPECT_TRUE(tx.try_send(3));  // the slot came back
    { auto drop = std::move(tx); }
    for (int item : co_await drain(rx)) received.push_back(item);
    co_return received;
  }());
  EXPECT_EQ(received, (std::vector<int>{1, 3}));
}

TEST(Mpsc, RecvManyTakesWhatIsQueuedUpToTheLimit) {
  Runtime runtime = virtual_runtime();
  auto [sizes, items] = runtime.block_on([]() -> Task<std::pair<std::vector<std::size_t>, std::vector<int>>> {
    auto [tx, rx] = mpsc::unbounded_channel<std::unique_ptr<int>>();  // items may be move-only
    for (int i = 0; i < 5; ++i) tx.send(std::make_unique<int>(i));
    std::vector<std::unique_ptr<int>> batch;
    std::vector<std::size_t> sizes;
    sizes.push_back(co_await rx.recv_many(batch, 3));
    sizes.push_back(co_await rx.recv_many(batch, 3));
    { auto drop = std::move(tx); }
    sizes.push_back(co_await rx.recv_many(batch, 3));
    std::vector<int> items;
    for (const auto& item : batch) items.push_back(*item);
    co_return std::pair{sizes, items};
  }());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{3, 2, 0}));
  EXPECT_EQ(items, (std::vector<int>{0, 1, 2, 3, 4}));
}

// A queue item that counts the live items of its test and is move-only, like most
// channel payloads.
class RingItem {
 public:
  RingItem(int value, std::shared_ptr<int> live) : value_(std::make_unique<int>(value)), live_(std::move(live)) {
    ++*live_;
  }
  RingItem(RingItem&& other) noexcept : value_(std::move(other.value_)), live_(other.live_) { ++*live_; }
  RingItem& operator=(RingItem&&) = delete;
  ~RingItem() { --*live_; }
  int value() const { return *value_; }

 private:
  std::unique_ptr<int> value_;
  std::shared_ptr<int> live_;
};

TEST(Mpsc, QueueKeepsOrderAcrossWrapAroundAndGrowthAndReusesItsSlotsFromBurstToBurst) {
  using Queue = detail::RingQueue<RingItem>;
  auto live = std::make_shared<int>(0);
  std::vector<int> popped;
  int next = 0;
  auto push = [&](Queue& queue, int count) {
    for (int i = 0; i < count; ++i) queue.push_back(RingItem(next++, live));
  };
  auto pop = [&](Queue& queue, int count) {
    for (int i = 0; i < count; ++i) {
      popped.push_back(queue.front().value());
      queue.pop_front();
    }
  };
  {
    Queue queue;
    // A steady trickle stays in the first ring.
    for (int round = 0; round < 1000; ++round) {
      push(queue, 3);
      pop(queue, round % 2 == 0 ? 2 : 4);
    }
    EXPECT_EQ(queue.capacity(), Queue::FIRST_SLOTS);
    // Growth while the items wrap around the end of the ring keeps their order.
    push(queue, 3);
    pop(queue, 2);
    push(queue, 6);
    EXPECT_EQ(queue.size(), 7u);
    pop(queue, 5);
    // Bursts keep their ring from one to the next ...
    for (int burst = 0; burst < 3; ++burst) {
      push(queue, 200);
      EXPECT_EQ(queue.capacity(), 256u);
      pop(queue, static_cast<int>(queue.size()));
      EXPECT_EQ(queue.capacity(), 256u);
    }
    // ... until the items stay far below it for a while: then it is given back.
    for (unsigned drain = 1; drain <= Queue::IDLE_DRAINS; ++drain) {
      push(queue, 3);
      pop(queue, 3);
      EXPECT_EQ(queue.capacity(), drain < Queue::IDLE_DRAINS ? 256u : 0u) << drain;
    }
    // Moved with its items, then destroyed with some left.
    push(queue, 5);
    pop(queue, 1);
    Queue moved = std::move(queue);
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(moved.size(), 4u);
    EXPECT_EQ(*live, 4);
  }
  EXPECT_EQ(*live, 0);
  std::vector<int> expected(popped.size());
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<int>(i);
  EXPECT_EQ(popped, expected);
}

Task<void> produce(mpsc::Sender<int> tx, int first, int count) {
  for (int i = first; i < first + count; ++i) co_await tx.send(i);
}

TEST(Mpsc, ManyProducersOnTheMultiThreadRuntime) {
  constexpr int PRODUCERS = 4;
  constexpr int EACH = 2000;
  Runtime runtime = Runtime::multi_thread({.worker_threads = 4});
  const long long total = runtime.block_on([]() -> Task<long long> {
    auto [tx, rx] = mpsc::channel<int>(4);
    for (int p = 0; p < PRODUCERS; ++p) spawn(produce(tx, p * EACH, EACH)).detach();
    { auto drop = std::move(tx); }
    long long total = 0;
    while (std::optional<int> item = co_await rx.recv()) total += *item;
    co_return total;
  }());
  const long long n = PRODUCERS * EACH;
  EXPECT_EQ(total, n * (n - 1) / 2);
}

}  // namespace
}  // namespace platform::runtime
