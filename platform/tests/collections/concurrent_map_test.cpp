#include "platform/concurrent_map.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace platform {
namespace {

TEST(ConcurrentMap, EntryOperations) {
  ConcurrentMap<std::string, int> map(5);
  EXPECT_EQ(map.shard_count(), 8u);

  EXPECT_TRUE(map.insert("a", 1));
  EXPECT_FALSE(map.insert("a", 2));  // insert never replaces
  EXPECT_EQ(map.get("a"), 1);
  EXPECT_EQ(map.insert_or_assign("a", 3), 1);
  EXPECT_EQ(map.insert_or_assign("b", 4), std::nullopt);
  EXPECT_EQ(map.get_or_insert_with("b", [] { return 99; }), std::make_pair(4, false));
  EXPECT_EQ(map.get_or_insert_with("c", [] { return 5; }), std::make_pair(5, true));
  EXPECT_TRUE(map.contains("c"));
  EXPECT_FALSE(map.contains("z"));
  EXPECT_EQ(map.get("z"), std::nullopt);

  // with / inspect: the callback's result when present, nothing when absent.
  EXPECT_EQ(map.with("a", [](int& v) { return v += 10; }), 13);
  EXPECT_EQ(map.with("z", [](int& v) { return v; }), std::nullopt);
  EXPECT_TRUE(map.with("a", [](int& v) { ++v; }));
  EXPECT_FALSE(map.with("z", [](int&) {}));
  EXPECT_EQ(map.inspect("a", [](const int& v) { return std::to_string(v); }), "14");

  EXPECT_TRUE(map.update_if("a", [](const int& v) { return v == 14; }, [](int& v) { v = 20; }));
  EXPECT_FALSE(map.update_if("a", [](const int& v) { return v == 14; }, [](int& v) { v = 30; }));
  EXPECT_FALSE(map.update_if("z", [](const int&) { return true; }, [](int&) {}));
  EXPECT_EQ(map.get("a"), 20);

  EXPECT_EQ(map.erase_if("a", [](const int& v) { return v == 0; }), std::nullopt);
  EXPECT_EQ(map.erase_if("a", [](const int& v) { return v == 20; }), 20);
  EXPECT_EQ(map.erase("b"), 4);
  EXPECT_EQ(map.erase("b"), std::nullopt);
  EXPECT_EQ(map.size(), 1u);
}

TEST(ConcurrentMap, ComputeInsertsUpdatesAndRemoves) {
  ConcurrentMap<int, std::string> map;
  auto append = [](std::optional<std::string>& entry) {
    if (!entry) entry.emplace();
    entry->push_back('x');
    return entry->size();
  };
  EXPECT_EQ(map.compute(1, append), 1u);
  EXPECT_EQ(map.compute(1, append), 2u);
  EXPECT_EQ(map.get(1), "xx");
  map.compute(1, [](std::optional<std::string>& entry) { entry.reset(); });
  EXPECT_FALSE(map.contains(1));
  map.compute(2, [](std::optional<std::string>& entry) { EXPECT_FALSE(entry); });
  EXPECT_TRUE(map.empty());  // looking at an absent key inserts nothing
  map.insert(3, "kept");
  EXPECT_THROW(map.compute(3, [](std::optional<std::string>&) -> int { throw std::runtime_error("x"); }),
               std::runtime_error);
  EXPECT_EQ(map.get(3), "kept");  // a failed callback leaves the value in place
}

TEST(ConcurrentMap, WholeMapOperations) {
  ConcurrentMap<int, int> map(4);
  for (int i = 0; i < 1000; ++i) map.insert(i, i * 2);
  EXPECT_EQ(map.size(), 1000u);

  long sum = 0;
  map.for_each([&](const int& key, const int& value) {
    EXPECT_EQ(value, key * 2);
    sum += key;
  });
  EXPECT_EQ(sum, 999 * 1000 / 2);

  EXPECT_EQ(map.retain([](const int& key, int& value) {
    value += 1;
    return key % 10 == 0;
  }), 900u);
  auto entries = map.snapshot();
  std::sort(entries.begin(), entries.end());
  ASSERT_EQ(entries.size(), 100u);
  EXPECT_EQ(entries[3], std::make_pair(30, 61));

  map.clear();
  EXPECT_TRUE(map.empty());
}

// Removed values are destroyed after the shard lock is released, so a destructor may use
// the map (here: a connection that unregisters a companion entry when it goes away).
TEST(ConcurrentMap, RemovedValuesMayUseTheMapWhenDestroyed) {
  ConcurrentMap<int, std::shared_ptr<int>> map(1);  // one shard: any re-entry would deadlock
  struct Unregister {
    ConcurrentMap<int, std::shared_ptr<int>>* map;
    void operator()(int* p) const {
      map->erase(*p + 1000);
      delete p;
    }
  };
  auto fill = [&] {
    for (int i = 0; i < 3; ++i) {
      map.insert(i, std::shared_ptr<int>(new int(i), Unregister{&map}));
      map.insert(i + 1000, std::make_shared<int>(0));
    }
  };
  fill();
  map.erase(0);
  map.erase_if(1, [](const auto&) { return true; });
  map.insert_or_assign(2, std::make_shared<int>(2));
  EXPECT_EQ(map.size(), 1u);  // each value removed or replaced took its companion along
  fill();
  EXPECT_EQ(map.retain([](const int& key, auto&) { return key >= 1000; }), 3u);
  EXPECT_EQ(map.snapshot().size(), 1u);  // only 1002: 2's value has no companion to drop
  map.clear();
  EXPECT_TRUE(map.empty());
}

TEST(ConcurrentMap, RacingInsertersAgreeOnOneValuePerKey) {
  ConcurrentMap<int, int> map;
  std::atomic<int> made{0};
  constexpr int THREADS = 8, KEYS = 500;
  std::vector<std::vector<int>> seen(THREADS, std::vector<int>(KEYS));
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < KEYS; ++k) {
        seen[t][k] = map.get_or_insert_with(k, [&] {
          made.fetch_add(1);
          return k * THREADS + t;  // which thread won
        }).first;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(made.load(), KEYS);
  for (int k = 0; k < KEYS; ++k) {
    for (int t = 1; t < THREADS; ++t) EXPECT_EQ(seen[t][k], seen[0][k]);
  }
}

TEST(ConcurrentMap, ConcurrentUpdatesLoseNothing) {
  ConcurrentMap<int, long> map(4);
  constexpr int THREADS = 6, ROUNDS = 4000, KEYS = 16;
  static constexpr long START = 1000;
  for (int k = 0; k < KEYS; ++k) map.insert(k, START);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      for (const auto& [key, value] : map.snapshot()) EXPECT_GE(value, START) << key;
      map.retain([](const int&, long& value) { return value >= START; });  // takes every lock, drops none
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < THREADS; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < ROUNDS; ++i) {
        map.compute((i + t) % KEYS, [](std::optional<long>& entry) { entry = entry.value_or(0) + 1; });
        map.with(i % KEYS, [](long& value) { value += 2; });
      }
    });
  }
  for (auto& writer : writers) writer.join();
  done = true;
  reader.join();
  long total = 0;
  map.for_each([&](const int&, const long& value) { total += value; });
  EXPECT_EQ(map.size(), static_cast<std::size_t>(KEYS));
  EXPECT_EQ(total, KEYS * START + 3L * THREADS * ROUNDS);
}

// A registry where each connection removes its entry only while it is still its own: the
// last registration always wins and is always removed by its owner.
TEST(ConcurrentMap, ConditionalRemovalKeepsTheNewestOwner) {
  ConcurrentMap<int, std::uint64_t> registry;
  constexpr int THREADS = 8, ROUNDS = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < ROUNDS; ++i) {
        const std::uint64_t token = static_cast<std::uint64_t>(t) << 32 | static_cast<std::uint64_t>(i);
        registry.insert_or_assign(i % 4, token);
        auto removed = registry.erase_if(i % 4, [&](const std::uint64_t& owner) { return owner == token; });
        if (removed) {
          EXPECT_EQ(*removed, token);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(registry.empty());
}

}  // namespace
}  // namespace platform
