// The event dispatcher and the engine's notifications: callbacks run one at a time on the
// blocking pool in queue order, a full queue drops and counts, a failing callback is
// counted and passed over, log lines never take the room of application callbacks, and
// each notification reaches the listeners it addresses. Peer lines are limited per call
// site.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>

#include "korvane_client_lib/events/event_dispatcher.hpp"
#include "korvane_client_lib/events/notifications.hpp"
#include "korvane_client_lib/events/peer_lines.hpp"
#include "platform/clock.hpp"
#include "platform/runtime/time.hpp"
#include "test_support/co_assert.hpp"

namespace korvane_client_lib::events {
namespace {

using namespace std::chrono_literals;
namespace runtime = platform::runtime;
using runtime::Runtime;
using runtime::Task;

// Waits until `done` holds, for at most two minutes of real time (a loaded machine, or a
// thread sanitizer, slows the blocking pool down a lot).
Task<bool> until(std::function<bool()> done) {
  const auto deadline = runtime::now() + 120s;
  while (!done()) {
    if (runtime::now() >= deadline) co_return false;
    co_await runtime::sleep(2ms);
  }
  co_return true;
}

TEST(EventDispatcher, RunsCallbacksOneAtATimeInQueueOrder) {
  auto runtime = Runtime::multi_thread({.worker_threads = 2});
  runtime.block_on([]() -> Task<void> {
    auto dispatcher = EventDispatcher::spawn(runtime::current());
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    for (int i = 0; i < 50; ++i) {
      CO_ASSERT_TRUE(dispatcher.dispatch([&, i] {
        if (running.fetch_add(1) != 0) overlapped = true;
        std::this_thread::sleep_for(100us);
        {
          std::lock_guard lock(mutex);
          order.push_back(i);
        }
        running.fetch_sub(1);
      }));
    }
    CO_ASSERT_TRUE(co_await until([&] {
      std::lock_guard lock(mutex);
      return order.size() == 50;
    }));
    EXPECT_FALSE(overlapped);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
  }());
}

TEST(EventDispatcher, AFullQueueDropsAndCountsAndWhatWasQueuedStillRuns) {
  auto runtime = Runtime::current_thread();
  runtime.block_on([]() -> Task<void> {
    auto dispatcher = EventDispatcher::spawn(runtime::current());
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> blocked{false};
    std::atomic<int> ran{0};
    CO_ASSERT_TRUE(dispatcher.dispatch([&, released] {
      blocked = true;
      released.wait();
    }));
    CO_ASSERT_TRUE(co_await until([&] { return blocked.load(); }));
    for (std::size_t i = 0; i < EVENT_QUEUE_CAPACITY; ++i) CO_ASSERT_TRUE(dispatcher.dispatch([&] { ++ran; }));
    EXPECT_FALSE(dispatcher.dispatch([&] { ++ran; }));
    EXPECT_EQ(dispatcher.counters().dropped.load(), 1u);
    release.set_value();
    CO_ASSERT_TRUE(co_await until([&] { return ran.load() == static_cast<int>(EVENT_QUEUE_CAPACITY); }));
  }());
}

TEST(EventDispatcher, AFailingCallbackIsCountedAndTheNextStillRuns) {
  auto runtime = Runtime::current_thread();
  runtime.block_on([]() -> Task<void> {
    auto dispatcher = EventDispatcher::spawn(runtime::current());
    std::atomic<bool> next_ran{false};
    dispatcher.dispatch([] { throw std::runtime_error("listener failed"); });
    dispatcher.dispatch([&] { next_ran = true; });
    CO_ASSERT_TRUE(co_await until([&] { return next_ran.load(); }));
    EXPECT_EQ(dispatcher.counters().failed.load(), 1u);
    // An answer that never comes is false.
    EXPECT_FALSE(co_await dispatcher.ask([]() -> bool { throw std::runtime_error("no answer"); }));
    EXPECT_TRUE(co_await dispatcher.ask([] { return true; }));
    EXPECT_EQ(dispatcher.counters().failed.load(), 2u);
  }());
}

TEST(EventDispatcher, TheWorkerRunsWhatWasQueuedAfterTheLastHandleIsGone) {
  auto runtime = Runtime::current_thread();
  runtime.block_on([]() -> Task<void> {
    auto ran = std::make_shared<std::atomic<int>>(0);
    {
      auto dispatcher = EventDispatcher::spawn(runtime::current());
      for (int i = 0; i < 3; ++i) dispatcher.dispatch([ran] { ++*ran; });
    }
    CO_ASSERT_TRUE(co_await until([&] { return ran->load() == 3; }));
  }());
}

class RecordingListener final : public IdentityEvents {
 public:
  explicit RecordingListener(bool keeps = true) : keeps_(keeps) {}
  bool inbound_chat(const InboundChat&) override {
    ++chats;
    return keeps_;
  }
  void inbound_data(const InboundData&) override { ++data; }
  void status(const EngineStatus&) override { ++statuses; }
  void log(const std::string& line) override {
    std::lock_guard lock(mutex);
    lines.push_back(line);
  }
  void delivery(const std::string&, DeliveryState) override { ++deliveries; }
  void ready() override { ++readies; }

  std::atomic<int> chats{0}, data{0}, statuses{0}, deliveries{0}, readies{0};
  std::mutex mutex;
  std::vector<std::string> lines;

 private:
  bool keeps_;
};

class Directory final : public ListenerDirectory {
 public:
  std::shared_ptr<IdentityEvents> listener_of(std::string_view identity) const override {
    const auto found = listeners.find(std::string(identity));
    return found == listeners.end() ? nullptr : found->second;
  }
  std::vector<std::pair<std::string, std::shared_ptr<IdentityEvents>>> registered() const override {
    return {listeners.begin(), listeners.end()};
  }
  std::map<std::string, std::shared_ptr<IdentityEvents>> listeners;
};

TEST(Notifications, ReachTheListenersTheyAddress) {
  auto runtime = Runtime::current_thread();
  runtime.block_on([]() -> Task<void> {
    auto dispatcher = EventDispatcher::spawn(runtime::current());
    Directory directory;
    auto keeper = std::make_shared<RecordingListener>(true);
    auto refuser = std::make_shared<RecordingListener>(false);
    auto third = std::make_shared<RecordingListener>(true);
    directory.listeners = {{"bravo", keeper}, {"alpha", refuser}, {"charlie", third}};
    const Notifier notifier(dispatcher, directory, runtime::clock());

    // Log lines go to the smallest identity only.
    notifier.notify_log("RX: one line");
    // What came from outside cannot start a line of its own or drive a terminal.
    notifier.notify_log("Peer JOINED: addr=198.51.100.7\n[forged] \x1b[2J\xc2\x9b" "0m");
    // Status goes to everyone, in one callback.
    notifier.notify_status(engine_status::Maintenance{3});
    notifier.notify_identity("bravo", notification::ready());
    notifier.notify_identity("nobody", notification::ready());
    EXPECT_TRUE(notifier.dispatch_to_listeners("charlie", notification::data(InboundData{"peer", {1}, 0})));
    EXPECT_FALSE(notifier.dispatch_to_listeners("nobody", notification::data(InboundData{})));

    // Asked of every listener, not stopping at the first answer; any true keeps it.
    // (Each record is a named value: g++ 12 destroys a temporary inside co_await twice.)
    const InboundChat chat;
    EXPECT_TRUE(co_await notifier.ask_listeners("", chat));
    EXPECT_FALSE(co_await notifier.ask_listeners("alpha", chat));
    EXPECT_FALSE(co_await notifier.ask_listeners("nobody", chat));

    CO_ASSERT_TRUE(co_await until([&] { return third->data.load() == 1; }));
    EXPECT_EQ(refuser->lines,
              (std::vector<std::string>{"RX: one line", "Peer JOINED: addr=198.51.100.7\\n[forged] \\x1b[2J\\u009b0m"}));
    EXPECT_TRUE(keeper->lines.empty());
    for (const auto& listener : {keeper, refuser, third}) EXPECT_EQ(listener->statuses.load(), 1);
    EXPECT_EQ(keeper->readies.load(), 1);
    EXPECT_EQ(keeper->chats.load(), 1);
    EXPECT_EQ(refuser->chats.load(), 2);
    EXPECT_EQ(third->chats.load(), 1);
    EXPECT_EQ(dispatcher.counters().dropped.load(), 0u);
  }());
}

// A relay can make the engine write thousands of lines while a listener is busy: they fill
// their own share of the queue, and an application question queued after them still runs.
TEST(Notifications, ABurstOfLogLinesLeavesRoomForApplicationEvents) {
  auto runtime = Runtime::current_thread();
  runtime.block_on([]() -> Task<void> {
    auto dispatcher = EventDispatcher::spawn(runtime::current());
    Directory directory;
    auto listener = std::make_shared<RecordingListener>(true);
    directory.listeners = {{"alpha", listener}};
    const Notifier notifier(dispatcher, directory, runtime::clock());
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> blocked{false};
    CO_ASSERT_TRUE(dispatcher.dispatch([&, released] {
      blocked = true;
      released.wait();
    }));
    CO_ASSERT_TRUE(co_await until([&] { return blocked.load(); }));

    constexpr std::size_t LINES = EVENT_QUEUE_CAPACITY + LOG_LINE_QUEUE_CAPACITY + 100;
    for (std::size_t i = 0; i < LINES; ++i) notifier.notify_log("SESSION DROP: line " + std::to_string(i));
    notifier.notify_status(engine_status::Maintenance{1});
    const InboundChat chat;
    auto asking = notifier.ask_listeners("alpha", chat);
    release.set_value();
    EXPECT_TRUE(co_await std::move(asking));
    EXPECT_EQ(listener->chats.load(), 1);
    EXPECT_EQ(listener->statuses.load(), 1);
    EXPECT_EQ(dispatcher.counters().dropped.load(), LINES - LOG_LINE_QUEUE_CAPACITY);
    EXPECT_EQ(dispatcher.counters().log_lines_dropped.load(), LINES - LOG_LINE_QUEUE_CAPACITY);
    std::lock_guard lock(listener->mutex);
    CO_ASSERT_EQ(listener->lines.size(), LOG_LINE_QUEUE_CAPACITY);
    EXPECT_EQ(listener->lines.back(), "SESSION DROP: line " + std::to_string(LOG_LINE_QUEUE_CAPACITY - 1));
  }());
}

TEST(PeerLines, EachCallSiteLetsABurstThroughThenOneLinePerInterval) {
  platform::ManualClock clock;
  PeerLineLimits limits(clock);
  const auto flooded = std::source_location::current();
  const auto other = std::source_location::current();
  for (std::uint32_t i = 0; i < PEER_LINE_BURST; ++i) EXPECT_EQ(limits.admit("SESSION DROP: x", flooded), "SESSION DROP: x");
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(limits.admit("SESSION DROP: x", flooded).has_value());
  EXPECT_EQ(limits.admit("RX DROP: y", other), "RX DROP: y");  // another site keeps its own burst
  clock.advance(PEER_LINE_INTERVAL - std::chrono::nanoseconds(1));
  EXPECT_FALSE(limits.admit("SESSION DROP: x", flooded).has_value());
  clock.advance(std::chrono::nanoseconds(1));
  EXPECT_EQ(limits.admit("SESSION DROP: x", flooded), "SESSION DROP: x (suppressed=6)");
  EXPECT_FALSE(limits.admit("SESSION DROP: x", flooded).has_value());
}

}  // namespace
}  // namespace korvane_client_lib::events
