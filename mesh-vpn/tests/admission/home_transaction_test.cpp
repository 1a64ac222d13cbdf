// The per-identity Home admission transaction on one thread: a second admission of the
// identity waits for the first, other identities do not, and the gate goes with the last.

#include <gtest/gtest.h>

#include <chrono>

#include "admission/home_admission/transaction.hpp"
#include "admission_fixtures.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/runtime.hpp"

namespace mesh_vpn::admission::home_admission {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

TEST(HomeTransactionTest, ASecondAdmissionOfTheIdentityWaitsForTheFirst) {
  test_support::run_on_virtual_clock([]() -> rt::Task<void> {
    auto admission = GatewayAdmission::assemble(fixtures::gateway_config(), false, nullptr,
                                                HomePasswordAccess::disabled(), rt::clock());
    HomeAdmissionState& state = admission->home();
    auto first = co_await join_transaction(state, fixtures::identity(1));
    CO_ASSERT_TRUE(first.has_value());
    std::optional<HomeTransaction> held(std::move(*first));

    {
      auto other = co_await rt::timeout(1s, join_transaction(state, fixtures::identity(2)));
      EXPECT_TRUE(other.has_value());  // another identity is not held up
      EXPECT_EQ(transaction_gate_count(state), 2u);
    }
    {
      auto blocked = co_await rt::timeout(1s, join_transaction(state, fixtures::identity(1)));
      EXPECT_FALSE(blocked.has_value());
    }
    EXPECT_EQ(transaction_gate_count(state), 1u);  // the dropped wait unregistered

    auto second = rt::spawn(join_transaction(state, fixtures::identity(1)));
    co_await rt::sleep(1s);
    EXPECT_FALSE(second.is_finished());
    held.reset();
    auto joined = co_await second;
    CO_ASSERT_TRUE(joined.has_value() && joined->has_value());
    {
      HomeTransaction taken = std::move(**joined);
      EXPECT_EQ(transaction_gate_count(state), 1u);
    }
    EXPECT_EQ(transaction_gate_count(state), 0u);
  });
}

}  // namespace
}  // namespace mesh_vpn::admission::home_admission
