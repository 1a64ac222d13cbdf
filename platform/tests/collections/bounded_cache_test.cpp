#include "platform/bounded_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace platform {
namespace {

using namespace std::chrono_literals;

class BoundedCacheTest : public ::testing::Test {
 protected:
  BoundedCache<std::string, int> make(std::size_t capacity, std::optional<Duration> ttl,
                                      std::optional<Duration> tti) {
    return BoundedCache<std::string, int>(BoundedCacheConfig{capacity, ttl, tti}, clock_);
  }
  ManualClock clock_;
};

TEST_F(BoundedCacheTest, TimeToLiveCountsFromTheLastWrite) {
  BoundedCache<std::string, int> cache({10, 10s, std::nullopt}, clock_);
  cache.insert("a", 1);
  cache.insert("b", 2);
  clock_.advance(6s);
  cache.insert("b", 3);  // a replacement starts b's life again
  clock_.advance(4s - 1ns);
  EXPECT_EQ(cache.get("a"), 1);  // reading does not extend a's life
  clock_.advance(1ns);
  EXPECT_EQ(cache.get("a"), std::nullopt);
  EXPECT_FALSE(cache.contains("a"));
  EXPECT_EQ(cache.get("b"), 3);
  clock_.advance(6s);
  EXPECT_EQ(cache.get("b"), std::nullopt);
}

TEST_F(BoundedCacheTest, TimeToIdleCountsFromTheLastUse) {
  BoundedCache<std::string, int> cache({10, std::nullopt, 5s}, clock_);
  cache.insert("read", 1);
  cache.insert("checked", 2);
  for (int i = 0; i < 4; ++i) {
    clock_.advance(4s);
    EXPECT_EQ(cache.get("read"), 1) << i;  // kept alive well past 5 s by reads
  }
  EXPECT_FALSE(cache.contains("checked"));  // contains() is not a use
  clock_.advance(5s);
  EXPECT_FALSE(cache.contains("read"));
  EXPECT_EQ(cache.get("read"), std::nullopt);
}

TEST_F(BoundedCacheTest, FullCacheDropsExpiredEntriesBeforeTheLeastRecentlyUsed) {
  BoundedCache<std::string, int> cache({3, 10s, std::nullopt}, clock_);
  cache.insert("old", 1);
  clock_.advance(5s);
  cache.insert("x", 2);
  cache.insert("y", 3);
  clock_.advance(4s);
  EXPECT_EQ(cache.get("old"), 1);  // now the most recently used, but oldest written
  clock_.advance(1s);              // "old" expires; "x" is the least recently used
  cache.insert("z", 4);
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache.get("x"), 2);
  EXPECT_EQ(cache.get("old"), std::nullopt);

  // Nothing expired: the least recently used goes ("y": "x" and "z" were used since).
  EXPECT_EQ(cache.get("z"), 4);
  cache.insert("w", 5);
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_FALSE(cache.contains("y"));
  EXPECT_TRUE(cache.contains("x"));
  EXPECT_TRUE(cache.contains("z"));
  EXPECT_TRUE(cache.contains("w"));

  auto empty = make(0, std::nullopt, std::nullopt);
  empty.insert("a", 1);
  EXPECT_EQ(empty.size(), 0u);
}

TEST_F(BoundedCacheTest, MaintenanceReleasesExpiredValues) {
  BoundedCache<int, std::shared_ptr<int>> cache({100, 10s, 3s}, clock_);
  auto value = std::make_shared<int>(7);
  for (int i = 0; i < 10; ++i) cache.insert(i, value);
  clock_.advance(2s);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(cache.get(i));
  clock_.advance(1s);  // 5..9 idle for 3 s
  cache.run_pending_maintenance();
  EXPECT_EQ(cache.size(), 5u);
  EXPECT_EQ(value.use_count(), 6);
  clock_.advance(7s);  // 0..4 written 10 s ago
  EXPECT_EQ(cache.size(), 5u);  // still held until something drops them
  cache.run_pending_maintenance();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(value.use_count(), 1);
}

TEST_F(BoundedCacheTest, InvalidationAndGetOrInsert) {
  auto cache = make(10, 10s, std::nullopt);
  int made = 0;
  auto make_value = [&] { return ++made; };
  EXPECT_EQ(cache.get_or_insert_with("k", make_value), 1);
  EXPECT_EQ(cache.get_or_insert_with("k", make_value), 1);
  clock_.advance(10s);
  EXPECT_EQ(cache.get_or_insert_with("k", make_value), 2);  // the expired value is replaced
  EXPECT_EQ(made, 2);

  for (int i = 0; i < 6; ++i) cache.insert("n" + std::to_string(i), i);
  EXPECT_EQ(cache.invalidate("k"), 2);
  EXPECT_EQ(cache.invalidate("k"), std::nullopt);
  EXPECT_EQ(cache.invalidate_if([](const std::string&, const int& v) { return v % 2 == 0; }), 3u);
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_TRUE(cache.contains("n1"));
  clock_.advance(10s);
  EXPECT_EQ(cache.invalidate("n1"), std::nullopt);  // expired values are not handed out
  cache.invalidate_all();
  EXPECT_EQ(cache.size(), 0u);
}

TEST_F(BoundedCacheTest, ForEachVisitsLiveEntriesWithoutUsingThem) {
  auto cache = make(10, std::nullopt, 10s);
  cache.insert("old", 1);
  clock_.advance(6s);
  cache.insert("new", 2);
  int sum = 0;
  cache.for_each([&](const std::string&, const int& v) { sum += v; });
  EXPECT_EQ(sum, 3);
  clock_.advance(4s);  // "old" is idle for 10 s: the visit above did not count as a use
  sum = 0;
  cache.for_each([&](const std::string& key, const int& v) {
    EXPECT_EQ(key, "new");
    sum += v;
  });
  EXPECT_EQ(sum, 2);
}

TEST(BoundedCacheThreads, StaysWithinCapacityUnderConcurrentUse) {
  ManualClock clock;
  BoundedCache<int, int> cache({64, 50ms, 20ms}, clock);
  std::atomic<bool> done{false};
  std::thread ticker([&] {
    while (!done.load()) {
      clock.advance(1ms);
      cache.run_pending_maintenance();
      EXPECT_LE(cache.size(), 64u);
    }
  });
  std::vector<std::thread> users;
  for (int t = 0; t < 4; ++t) {
    users.emplace_back([&, t] {
      for (int i = 0; i < 5000; ++i) {
        const int key = (i * 7 + t) % 200;
        if (auto value = cache.get(key)) {
          EXPECT_EQ(*value, key * 3);
        }
        if (i % 3 == 0) cache.insert(key, key * 3);
        if (i % 11 == 0) cache.invalidate(key + 1);
        EXPECT_EQ(cache.get_or_insert_with(key + 200, [&] { return (key + 200) * 3; }), (key + 200) * 3);
      }
    });
  }
  for (auto& user : users) user.join();
  done = true;
  ticker.join();
  EXPECT_LE(cache.size(), 64u);
}

}  // namespace
}  // namespace platform
