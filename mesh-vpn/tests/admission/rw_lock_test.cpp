// The asynchronous read-write lock on one thread: readers share it, a writer waits for them
// and bars later readers, writers take turns in order, and a writer that gives up waiting
// lifts its bar.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/runtime/rw_lock.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/runtime.hpp"

namespace mesh_vpn::admission {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using LockEvents = std::vector<std::string>;

rt::Task<void> write_then_note(platform::runtime::RwLocked<int>* lock, LockEvents* events, std::string name) {
  auto value = co_await lock->write();
  ++*value;
  events->push_back(name);
}

rt::Task<void> read_then_note(platform::runtime::RwLocked<int>* lock, LockEvents* events, std::string name) {
  auto value = co_await lock->read();
  events->push_back(name + "=" + std::to_string(*value));
}

TEST(RwLockedTest, AWriterWaitsForReadersAndBarsLaterOnes) {
  test_support::run_on_virtual_clock([]() -> rt::Task<void> {
    platform::runtime::RwLocked<int> lock(0);
    LockEvents events;
    auto first = lock.try_read();
    auto second = lock.try_read();
    CO_ASSERT_TRUE(first && second);

    auto writer = rt::spawn(write_then_note(&lock, &events, "writer"));
    co_await rt::yield_now();
    EXPECT_FALSE(lock.try_read());  // the waiting writer bars new readers
    auto late = rt::spawn(read_then_note(&lock, &events, "late reader"));
    co_await rt::yield_now();

    first.reset();
    co_await rt::yield_now();
    EXPECT_TRUE(events.empty());  // one reader is still in
    second.reset();
    const auto written = co_await std::move(writer);
    const auto read = co_await std::move(late);
    EXPECT_TRUE(written && read);
    EXPECT_EQ(events, (LockEvents{"writer", "late reader=1"}));
    EXPECT_TRUE(lock.try_read());
  });
}

TEST(RwLockedTest, WritersTakeTurnsInOrder) {
  test_support::run_on_virtual_clock([]() -> rt::Task<void> {
    platform::runtime::RwLocked<int> lock(0);
    LockEvents events;
    std::optional<platform::runtime::RwLocked<int>::WriteGuard> held;
    auto first = co_await lock.write();
    held.emplace(std::move(first));
    std::vector<rt::JoinHandle<void>> tasks;
    tasks.push_back(rt::spawn(write_then_note(&lock, &events, "w1")));
    tasks.push_back(rt::spawn(read_then_note(&lock, &events, "r1")));
    tasks.push_back(rt::spawn(write_then_note(&lock, &events, "w2")));
    co_await rt::yield_now();
    EXPECT_FALSE(lock.try_read());
    held.reset();
    for (auto& task : tasks) {
      const auto joined = co_await std::move(task);
      EXPECT_TRUE(joined.has_value());
    }
    // The writers keep their order; the reader, which no writer had barred when the lock
    // came free, sees exactly the writes before it.
    LockEvents writers;
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (events[i].starts_with("w")) {
        writers.push_back(events[i]);
      } else {
        EXPECT_EQ(events[i], "r1=" + std::to_string(writers.size()));
      }
    }
    EXPECT_EQ(writers, (LockEvents{"w1", "w2"}));
  });
}

TEST(RwLockedTest, AWriterThatGivesUpLiftsItsBar) {
  test_support::run_on_virtual_clock([]() -> rt::Task<void> {
    platform::runtime::RwLocked<int> lock(7);
    auto reader = lock.try_read();
    CO_ASSERT_TRUE(reader.has_value());
    auto wait = lock.write();
    auto gave_up = co_await rt::timeout(1s, std::move(wait));
    EXPECT_FALSE(gave_up);
    auto another = lock.try_read();
    CO_ASSERT_TRUE(another.has_value());
    EXPECT_EQ(**another, 7);
    reader.reset();
    another.reset();
    auto exclusive = co_await lock.write();
    *exclusive = 8;
    EXPECT_FALSE(lock.try_read());
  });
}

}  // namespace
}  // namespace mesh_vpn::admission
