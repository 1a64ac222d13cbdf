// The devices' fair shares of what they share: which holder a device over its share gives back
// while another device waits, and when a device is refused or may wait.

#include "userspace_gateway/fair_share.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <optional>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/runtime.hpp"

namespace mesh_vpn::userspace_gateway::fair_share_tests {
namespace {

namespace rt = platform::runtime;
using namespace fair_share;
using platform::net::IpAddr;

const IpAddr HOLDER = IpAddr::v4(10, 77, 0, 3);
const IpAddr WAITER = IpAddr::v4(10, 77, 0, 2);

// Why nothing was taken; none when a place was.
std::optional<Shortfall> shortfall(const std::expected<Permit, Shortfall>& taken) {
  if (taken) return std::nullopt;
  return taken.error();
}

// Which of `held` the gate asked back, if any.
rt::Task<std::optional<std::size_t>> asked_back(const std::vector<Permit>& held) {
  for (std::size_t index = 0; index < held.size(); ++index) {
    if (!held[index].count()) continue;
    if (co_await rt::timeout(std::chrono::milliseconds(1), held[index].recalled())) co_return index;
  }
  co_return std::nullopt;
}

TEST(GatewayFairShare, ADeviceOverItsShareGivesBackItsSessionIdleLongestThenItsNewestFlow) {
  test_support::run_on_virtual_clock([]() -> rt::Task<void> {
    const Gate gate(6, GateOptions{});
    const Account holder = gate.account(HOLDER);
    const Account waiter = gate.account(WAITER);
    // The holder takes every place: flows and sessions in this order.
    const Hold kinds[] = {Hold::Flow, Hold::Session, Hold::Session, Hold::Flow, Hold::Flow, Hold::Flow};
    std::vector<Permit> held;
    for (const Hold kind : kinds) {
      auto taken = holder.try_take(1, kind);
      CO_ASSERT_TRUE(taken.has_value());
      held.push_back(std::move(*taken));
    }
    // The first session carries traffic after the second was made: the second is idle longest.
    const auto made = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() == made) {
    }
    held[1].touch();
    // The waiter's fair share is half: each of its takes waits for one place given back.
    std::vector<std::size_t> given_back;
    std::vector<Permit> taken_by_waiter;
    for (int take = 0; take < 3; ++take) {
      auto waiting = rt::spawn(waiter.take());
      const auto index = co_await asked_back(held);
      CO_ASSERT_TRUE(index.has_value(), take);
      given_back.push_back(*index);
      held[*index] = Permit();
      auto joined = co_await rt::timeout(std::chrono::seconds(1), std::move(waiting));
      CO_ASSERT_TRUE(joined && *joined && **joined);
      taken_by_waiter.push_back(std::move(***joined));
    }
    EXPECT_EQ(given_back, (std::vector<std::size_t>{2, 1, 5}));
    // At its fair share, the waiter is refused one more; the holder, at its own, gets nothing free.
    EXPECT_EQ(shortfall(waiter.try_take()), Shortfall::Refused);
    EXPECT_EQ(shortfall(holder.try_take()), Shortfall::Refused);
    EXPECT_EQ(gate.available(), 0u);
  });
}

struct AloneCase {
  const char* name;
  std::size_t waits_at_share;
  Shortfall expected;
};

TEST(GatewayFairShare, ADeviceAloneAtEveryPlaceIsRefusedUnlessItsGateLetsItWait) {
  const AloneCase cases[] = {
      {"a gate whose devices are refused at their share", 0, Shortfall::Refused},
      {"a gate whose device alone may wait for a place of its own", 1, Shortfall::Wait},
  };
  for (const AloneCase& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::run_current_thread([&]() -> rt::Task<void> {
      const Gate gate(2, GateOptions{.waits_at_share = c.waits_at_share});
      const Account alone = gate.account(HOLDER);
      auto first = alone.try_take();
      auto second = alone.try_take();
      CO_ASSERT_TRUE(first && second);
      EXPECT_EQ(shortfall(alone.try_take()), c.expected);
      if (c.expected != Shortfall::Wait) co_return;
      // The wait ends with the place its own flow gives back, and a second wait is refused.
      auto waiting = rt::spawn(alone.take());
      co_await rt::yield_now();
      EXPECT_EQ(shortfall(alone.try_take()), Shortfall::Refused);
      *first = Permit();
      auto joined = co_await rt::timeout(std::chrono::seconds(5), std::move(waiting));
      CO_ASSERT_TRUE(joined && *joined);
      EXPECT_TRUE(joined->has_value());
    });
  }
}

}  // namespace
}  // namespace mesh_vpn::userspace_gateway::fair_share_tests
