// The devices' fair shares on a multi-thread runtime: holders asked back on one worker give
// their places back on another while a device waits for them on a third, sessions that give
// their places to newer sessions of their own device leave every place accounted for, and
// orphans asked back, or taken by their own device's new flows, give up their places on the
// asking worker and leave every place accounted for.

#include "userspace_gateway/fair_share.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/join_handle.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/time.hpp"
#include "test_support/co_assert.hpp"

namespace mesh_vpn::userspace_gateway::fair_share_tests {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

// A session's place, taken again whenever it is asked back (for another device, or for a newer
// session of its own device), until `stop` or `sessions` places in all.
rt::Task<void> keep_holding(fair_share::Account account, const rt::CancellationToken& stop,
                            std::size_t sessions = SIZE_MAX) {
  for (std::size_t k = 0; k < sessions && !stop.is_cancelled(); ++k) {
    auto taken = co_await rt::timeout(5s, account.take(1, fair_share::Hold::Session));
    if (!taken || !*taken) {
      co_await rt::sleep(1ms);
      continue;
    }
    const fair_share::Permit held = std::move(**taken);
    (void)co_await rt::select(held.recalled(), stop.cancelled());
  }
}

struct HoldersCase {
  const char* name;
  std::size_t holders;
  std::size_t sessions;  // each holder's in all
};

TEST(GatewayFairShareThreads, HoldersOnOtherWorkersGiveBackEveryPlaceAWaitingDeviceAsksFor) {
  constexpr std::size_t PLACES = 16;
  constexpr int TAKES = 200;
  const HoldersCase cases[] = {
      {"a holder for each place", PLACES, SIZE_MAX},
      // Each session beyond the places takes the place of its device's session idle longest.
      {"more holders than places", PLACES + 4, 100},
  };
  for (const HoldersCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto runtime = rt::Runtime::multi_thread({.worker_threads = 4});
    runtime.block_on([&]() -> rt::Task<void> {
      const fair_share::Gate gate(PLACES, {});
      const fair_share::Account holder = gate.account(platform::net::IpAddr::v4(10, 77, 0, 3));
      const fair_share::Account waiter = gate.account(platform::net::IpAddr::v4(10, 77, 0, 2));
      rt::CancellationToken stop;
      std::vector<rt::JoinHandle<void>> holders;
      for (std::size_t k = 0; k < c.holders; ++k) holders.push_back(rt::spawn(keep_holding(holder, stop, c.sessions)));
      for (int pass = 0; pass < 5000 && gate.available() > 0; ++pass) co_await rt::sleep(1ms);
      CO_ASSERT_EQ(gate.available(), 0u);
      // One place after another, each given back by a holder over its share.
      int served = 0;
      for (int take = 0; take < TAKES; ++take) {
        auto taken = co_await rt::timeout(10s, waiter.take());
        if (taken && *taken) ++served;
      }
      EXPECT_EQ(served, TAKES);
      stop.cancel();
      for (auto& holding : holders) (void)co_await std::move(holding);
      EXPECT_EQ(gate.available(), PLACES);
      EXPECT_EQ(holder.held(), 0u);
    }());
  }
}

// A connection whose flow has ended, holding its place until the gate asks for it: asking gives
// it up, and its place with it, on whichever worker asks.
struct OrphanedFlow {
  std::mutex lock;
  std::shared_ptr<fair_share::Permit> place;
  rt::Notify ended;
};

// Flows that end at once and leave orphans, one at a time: a new flow once the last orphan is
// given up, until `stop`.
rt::Task<void> keep_orphaning(fair_share::Account account, const rt::CancellationToken& stop,
                              std::atomic<int>& given_up) {
  while (!stop.is_cancelled()) {
    auto taken = co_await rt::timeout(5s, account.take());
    if (!taken || !*taken) {
      co_await rt::sleep(1ms);
      continue;
    }
    auto orphan = std::make_shared<OrphanedFlow>();
    rt::Notified ended = orphan->ended.notified();
    ended.enable();
    {
      // The flow's hold and the connection's, as the flow driver shares them.
      auto place = std::make_shared<fair_share::Permit>(std::move(**taken));
      orphan->place = place;
      auto give_up = [weak = std::weak_ptr<OrphanedFlow>(orphan), &given_up] {
        const std::shared_ptr<OrphanedFlow> ending = weak.lock();
        if (!ending) return;
        std::shared_ptr<fair_share::Permit> place;
        {
          const std::lock_guard hold(ending->lock);
          place = std::move(ending->place);
        }
        given_up.fetch_add(1);
        ending->ended.notify_waiters();
      };
      // Its connection has nothing left to hand over: it serves nobody.
      place->orphan(std::move(give_up), [] { return false; });
    }
    (void)co_await rt::select(std::move(ended), stop.cancelled());
  }
}

TEST(GatewayFairShareThreads, OrphansAskedBackOnOtherWorkersGiveUpEveryPlaceAWaitingDeviceAsksFor) {
  constexpr std::size_t PLACES = 16;
  constexpr int ROUNDS = 25;
  auto runtime = rt::Runtime::multi_thread({.worker_threads = 4});
  runtime.block_on([&]() -> rt::Task<void> {
    const fair_share::Gate gate(PLACES, {});
    const fair_share::Account holder = gate.account(platform::net::IpAddr::v4(10, 77, 0, 3));
    const fair_share::Account waiter = gate.account(platform::net::IpAddr::v4(10, 77, 0, 2));
    rt::CancellationToken stop;
    std::atomic<int> given_up{0};
    std::vector<rt::JoinHandle<void>> holders;
    for (std::size_t k = 0; k < PLACES; ++k) holders.push_back(rt::spawn(keep_orphaning(holder, stop, given_up)));
    int served = 0;
    for (int round = 0; round < ROUNDS; ++round) {
      // The holder's orphans take every place again; then each place the waiter takes, up to its
      // share, is an orphan given up for it.
      for (int pass = 0; pass < 5000 && gate.available() > 0; ++pass) co_await rt::sleep(1ms);
      CO_ASSERT_EQ(gate.available(), 0u);
      std::vector<fair_share::Permit> taken_by_waiter;
      for (std::size_t take = 0; take < PLACES / 2; ++take) {
        auto taken = co_await rt::timeout(10s, waiter.take());
        if (!taken || !*taken) continue;
        ++served;
        taken_by_waiter.push_back(std::move(**taken));
      }
    }
    EXPECT_EQ(served, ROUNDS * static_cast<int>(PLACES / 2));
    // Besides those given up for the waiter, the holder's new flows take its own orphans' places.
    EXPECT_GE(given_up.load(), served);
    stop.cancel();
    for (auto& holding : holders) (void)co_await std::move(holding);
    EXPECT_EQ(gate.available(), PLACES) << "every place given back once its orphan ended";
  }());
}

}  // namespace
}  // namespace mesh_vpn::userspace_gateway::fair_share_tests
