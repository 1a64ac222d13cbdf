// The asynchronous read-write lock on four worker threads: eight tasks write, read and try
// to read at once, and a writer holds the lock across a wait of its own between two
// changes that a reader must never see apart.

#include <gtest/gtest.h>

#include <atomic>

#include "platform/runtime/rw_lock.hpp"
#include "platform/runtime/join_set.hpp"
#include "platform/runtime/runtime.hpp"

namespace mesh_vpn::admission {
namespace {

namespace rt = platform::runtime;

struct StressPair {
  int a = 0;
  int b = 0;
};

rt::Task<void> hammer_lock(platform::runtime::RwLocked<StressPair>* lock, int rounds, std::atomic<int>* writes,
                           std::atomic<int>* torn) {
  for (int round = 0; round < rounds; ++round) {
    if (round % 4 == 0) {
      auto pair = co_await lock->write();
      ++pair->a;
      co_await rt::yield_now();  // a reader that got in now would see a torn pair
      ++pair->b;
      writes->fetch_add(1);
    } else if (round % 4 == 1) {
      if (auto pair = lock->try_read(); pair && (*pair)->a != (*pair)->b) torn->fetch_add(1);
    } else {
      auto pair = co_await lock->read();
      if (pair->a != pair->b) torn->fetch_add(1);
      if (round % 8 == 2) co_await rt::yield_now();
    }
  }
}

TEST(RwLockedStressTest, ReadersNeverSeeAWriteHalfDone) {
  auto runtime = rt::Runtime::multi_thread({.worker_threads = 4, .thread_name = "rw-lock-stress"});
  runtime.block_on([]() -> rt::Task<void> {
    platform::runtime::RwLocked<StressPair> lock;
    std::atomic<int> writes{0};
    std::atomic<int> torn{0};
    rt::JoinSet<void> tasks;
    for (int i = 0; i < 8; ++i) tasks.spawn(hammer_lock(&lock, 2000, &writes, &torn));
    while (true) {
      auto joined = co_await tasks.join_next();
      if (!joined) break;
      EXPECT_TRUE(joined->has_value());
    }
    const auto pair = co_await lock.read();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(pair->a, writes.load());
    EXPECT_EQ(pair->b, writes.load());
  }());
}

}  // namespace
}  // namespace mesh_vpn::admission
