// Home setup on a multi-thread runtime: many tasks on several workers share the inventory
// lock and its caches while the namespace's interfaces change, and a change watch drains,
// wakes and is dropped on workers while notices arrive from the kernel.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "../home_setup/home_setup_fixtures.hpp"
#include "home_setup/change_socket.hpp"
#include "home_setup/inventory_lock.hpp"
#include "mesh_vpn/home_setup/detection.hpp"
#include "mesh_vpn/home_setup/inventory_state.hpp"
#include "mesh_vpn/home_setup/mdns_scope.hpp"
#include "platform/runtime/join_handle.hpp"
#include "platform/runtime/runtime.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/temporary_folder.hpp"

namespace mesh_vpn::home_setup {
namespace inventory_threads_test {

namespace rt = platform::runtime;
using namespace testing;

constexpr std::chrono::seconds WAIT_BOUND{30};

// A count that a task raises and the test thread waits on.
class Completions {
 public:
  void add() {
    {
      std::lock_guard guard(lock_);
      ++count_;
    }
    raised_.notify_all();
  }
  int count() const {
    std::lock_guard guard(lock_);
    return count_;
  }
  // Whether the count went above `seen` within the bound.
  bool wait_above(int seen) {
    std::unique_lock guard(lock_);
    return raised_.wait_for(guard, WAIT_BOUND, [&] { return count_ > seen; });
  }

 private:
  mutable std::mutex lock_;
  std::condition_variable raised_;
  int count_ = 0;
};

// `count` host addresses added to `link` by one ip(8) batch.
bool add_address_batch(const std::string& link, int first, int count) {
  test_support::TemporaryFolder folder("home-setup-");
  std::string batch;
  for (int i = first; i < first + count; ++i) {
    batch += "address add 10.90." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + "/32 dev " + link + "\n";
  }
  write_file(folder / "batch", batch);
  return ip_command("-batch " + (folder / "batch").string());
}

class HomeSetupThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TEST_NEEDS_PRIVATE_NETWORK();
    settle_namespace_addresses();
    links_.own("hst0");
    ASSERT_TRUE(add_quiet_link("hst0"));
  }
  NamespaceLinks links_;
};

TEST_F(HomeSetupThreadsTest, TasksOnSeveralWorkersShareOneInventory) {
  SystemInterface en0 = wired("en0", {"192.168.1.10/24", "fe80::1/64"}, MAC_A);
  en0.index = 4;
  const std::vector<SystemInterface> list = {en0, wired("en1", {"10.0.0.10/24"}, MAC_B)};
  const auto source = std::make_shared<FakeInterfaceSource>(list);
  source->pause_each_reading(std::chrono::milliseconds(2));
  const auto servers = addresses({"192.168.1.1"});
  const auto policy = detect_home_policy(FakeInterfaceSource(list), "Home", "en0", servers, false);
  ASSERT_TRUE(policy);
  SharedHomeInventory inventory(source);

  constexpr int TASKS = 48;
  std::atomic<int> good{0};
  std::atomic<bool> changing{true};
  // Changes arrive while the tasks look, so cached lists are dropped under their feet.
  std::thread changer([&] {
    for (int i = 0; changing.load(); ++i) {
      add_address_batch("hst0", 1000 + i, 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto runtime = rt::Runtime::multi_thread({.worker_threads = 3, .thread_name = "home-setup"});
  runtime.block_on([&]() -> rt::Task<void> {
    std::vector<rt::JoinHandle<bool>> looks;
    for (int i = 0; i < TASKS; ++i) {
      auto look = [](SharedHomeInventory& shared, const HostHomePolicy& home, int kind) -> rt::Task<bool> {
        if (kind == 0) {
          auto taking = current_home_interfaces(shared);
          const auto taken = co_await std::move(taking);
          co_return taken && (*taken)->size() == 2 && (*taken)->front().eligible;
        }
        if (kind == 1) {
          auto inspecting = inspect_home_network_serialized(shared);
          const auto snapshot = co_await std::move(inspecting);
          co_return snapshot && snapshot->candidates.size() == 2;
        }
        auto scoping = mdns_scope::current(shared, home);
        const auto scope = co_await std::move(scoping);
        co_return scope && scope->index == 4 && scope->ipv6 && scope->ipv6->scope_id == 4;
      }(inventory, *policy, i % 3);
      looks.push_back(rt::spawn(std::move(look)));
    }
    for (auto& look : looks) {
      const auto joined = co_await look;
      if (joined && *joined) good.fetch_add(1);
    }
  }());
  changing = false;
  changer.join();
  EXPECT_EQ(good.load(), TASKS);
  EXPECT_EQ(source->most_readers_at_once(), 1);  // no two readings of the interfaces overlapped
}

TEST_F(HomeSetupThreadsTest, WatchDrainsWakesAndDropsOnWorkers) {
  Completions completions;
  std::atomic<bool> subscribed{false};
  auto runtime = rt::Runtime::multi_thread({.worker_threads = 3, .thread_name = "home-setup"});
  auto watcher = runtime.spawn([](Completions& done, std::atomic<bool>& ready) -> rt::Task<std::string> {
    auto watch = InterfaceChangeWatch::subscribe();
    if (!watch) co_return to_string(watch.error());
    ready = true;
    for (;;) {
      auto waiting = watch->changed();
      const auto changed = co_await std::move(waiting);
      if (!changed) co_return to_string(changed.error());
      done.add();
    }
  }(completions, subscribed));
  const auto deadline = std::chrono::steady_clock::now() + WAIT_BOUND;
  while (!subscribed && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(subscribed);

  // One address at a time: each wakes the waiting watch.
  for (int i = 0; i < 10; ++i) {
    const int seen = completions.count();
    ASSERT_TRUE(add_address_batch("hst0", i, 1));
    ASSERT_TRUE(completions.wait_above(seen)) << "change " << i;
  }
  // A flood larger than one drain (and than the socket's buffer, so the kernel drops
  // notices): the watch completes, looks again at once, and still listens afterwards.
  const int before_flood = completions.count();
  ASSERT_TRUE(add_address_batch("hst0", 100, 600));
  ASSERT_TRUE(completions.wait_above(before_flood));
  const int after_flood = completions.count();
  ASSERT_TRUE(add_address_batch("hst0", 800, 1));
  ASSERT_TRUE(completions.wait_above(after_flood));

  // Dropping the waiting watch on its worker withdraws it while notices may still come.
  watcher.abort();
  ASSERT_TRUE(add_address_batch("hst0", 900, 5));
  const auto ended = runtime.block_on([](rt::JoinHandle<std::string> handle) -> rt::Task<bool> {
    const auto joined = co_await handle;
    co_return !joined && joined.error().is_cancelled();
  }(std::move(watcher)));
  EXPECT_TRUE(ended);
}

}  // namespace inventory_threads_test
}  // namespace mesh_vpn::home_setup
