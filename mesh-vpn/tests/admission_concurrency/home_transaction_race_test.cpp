// Two Home admissions of one identity on several worker threads: the identity's transaction
// lets one in at a time, and its gate leaves the map with the last of them.

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "../admission/admission_fixtures.hpp"
#include "admission/home_admission/transaction.hpp"
#include "platform/runtime/join_handle.hpp"
#include "platform/runtime/runtime.hpp"
#include "test_support/co_assert.hpp"

namespace mesh_vpn::admission::home_admission {
namespace {

namespace rt = platform::runtime;

struct TransactionRace {
  std::shared_ptr<GatewayAdmission> admission;
  std::atomic<int> inside[2] = {0, 0};  // by identity
  std::atomic<bool> overlapped{false};
  std::atomic<int> done{0};
};

rt::Task<void> transact_repeatedly(TransactionRace* race, std::uint16_t who, int rounds) {
  const std::string identity = fixtures::identity(who);
  std::atomic<int>& inside = race->inside[who - 1];
  for (int round = 0; round < rounds; ++round) {
    auto joined = co_await join_transaction(race->admission->home(), identity);
    CO_ASSERT_TRUE(joined.has_value());
    if (inside.fetch_add(1) != 0) race->overlapped.store(true);
    co_await rt::yield_now();  // held across a wait, as preparation holds it
    inside.fetch_sub(1);
    race->done.fetch_add(1);
  }
}

TEST(HomeTransactionRaceTest, TwoRequestsOfOneIdentityNeverOverlap) {
  auto runtime = rt::Runtime::multi_thread({.worker_threads = 4, .thread_name = "transaction-race"});
  runtime.block_on([]() -> rt::Task<void> {
    TransactionRace race;
    race.admission = GatewayAdmission::assemble(fixtures::gateway_config(), false, nullptr,
                                                HomePasswordAccess::disabled());
    std::vector<rt::JoinHandle<void>> tasks;
    for (int k = 0; k < 2; ++k) tasks.push_back(rt::spawn(transact_repeatedly(&race, 1, 200)));
    // Another identity's admissions run alongside under a gate of their own.
    tasks.push_back(rt::spawn(transact_repeatedly(&race, 2, 50)));
    for (auto& task : tasks) co_await task;
    EXPECT_FALSE(race.overlapped.load());
    EXPECT_EQ(race.done.load(), 450);
    EXPECT_EQ(transaction_gate_count(race.admission->home()), 0u);
  }());
}

}  // namespace
}  // namespace mesh_vpn::admission::home_admission
