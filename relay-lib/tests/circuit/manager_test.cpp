/*
 * Drives a CircuitManager through the shared pool fixture, which supplies the manager, a clock the
 * tests move by hand, and helpers to insert circuits and set relay prices. The tests cover limits
 * that are adjusted when set or read, the lookups that work on active and retiring circuits, and
 * the path of a price change from the difficulty table to the quality generation and the circuits
 * behind that relay. Tests that need another configuration create a second manager on the same
 * clock.
 */
#include "relay_lib/circuit/circuit_manager.hpp"

#include <gtest/gtest.h>

#include "pool_fixture.hpp"

namespace relay_lib::circuit {
namespace {

using testing::CapturedLog;
using testing::PoolFixture;

class CircuitManagerTest : public PoolFixture {};

TEST_F(CircuitManagerTest, HopRangeIsClampedStoredAndLogged) {
  // Has to exist before the first set_hop_range call, since the final comparison expects a line
  // from each of the four calls.
  CapturedLog log("relay_lib::circuit=info");
  struct Case {
    std::size_t minimum, maximum, stored_min, stored_max;
  };
  // The minimum is raised to at least 1, then the maximum to at least the minimum: (0, 0) becomes
  // (1, 1) and (3, 2) becomes (3, 3).
  for (const Case& c : {Case{0, 0, 1, 1}, Case{3, 2, 3, 3}, Case{1, 1, 1, 1}, Case{2, 5, 2, 5}}) {
    manager_->set_hop_range(c.minimum, c.maximum);
    EXPECT_EQ(manager_->min_hops(), c.stored_min);
    EXPECT_EQ(manager_->max_hops(), c.stored_max);
  }
  const std::string prefix = "INFO relay_lib::circuit::storage CircuitManager: Updated hop range to ";
  // The lines show the stored values, not the requested ones, and a range that is set again is
  // logged again.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{prefix + "1 - 1", prefix + "3 - 3", prefix + "1 - 1",
                                                   prefix + "2 - 5"}));
}

TEST_F(CircuitManagerTest, CapacityFollowsTheIdentityCount) {
  EXPECT_EQ(manager_->effective_circuit_capacity(), 10u);
  // Capacity is the greater of the configured limit and the identity count: 4 identities leave it
  // at 10, while 12 raise it to 12.
  manager_->set_local_identity_count(4);
  EXPECT_EQ(manager_->effective_circuit_capacity(), 10u);
  manager_->set_local_identity_count(12);
  EXPECT_EQ(manager_->effective_circuit_capacity(), 12u);

  // With a limit of 0 and no identities the capacity still comes out as 1.
  auto empty = CircuitManager::create(testing::test_config(0), clock_);
  EXPECT_EQ(empty->effective_circuit_capacity(), 1u);
  empty->set_local_identity_count(0);
  EXPECT_EQ(empty->effective_circuit_capacity(), 1u);
}

TEST_F(CircuitManagerTest, ConfigurationAndDefaults) {
  ASSERT_TRUE(manager_->command_pow_policy());
  EXPECT_EQ(manager_->verification_timeout(), std::chrono::seconds(8));
  EXPECT_FALSE(manager_->bandwidth_manager().enabled());
  EXPECT_EQ(CircuitManager::verification_permit_count(0), 2u);
  // 0 gives 2 and 4 gives 8, which fits two permits per unit with an input of 0 counted as 1.
  EXPECT_EQ(CircuitManager::verification_permit_count(4), 8u);
  // Each call hands out the current id and advances it, so two calls in a row differ. Calling it
  // just to look uses up an id.
  EXPECT_EQ(manager_->next_attachment_view_id(), 0u);
  EXPECT_EQ(manager_->next_attachment_view_id(), 1u);

  // Invalid command rules still give a manager; the policy holds the failure's text.
  auto config = testing::test_config();
  config->difficulty.cmd_difficulty = pow::CommandRuleTable{{"not-a-command", pow::DifficultyRule::dynamic()}};
  // A timeout of 0 seconds is raised to 1.
  config->routing.verify_timeout_secs = 0;
  auto manager = CircuitManager::create(config, clock_);
  ASSERT_FALSE(manager->command_pow_policy());
  EXPECT_TRUE(pow::to_string(manager->command_pow_policy().error())
                  .starts_with("invalid configured proof-of-work policy: "));
  EXPECT_EQ(manager->verification_timeout(), std::chrono::seconds(1));
}

TEST_F(CircuitManagerTest, PoolReads) {
  const CircuitId two_node = insert({"owner", "r1"});
  const CircuitId three_node = insert({"owner", "r1", "r2"});
  EXPECT_EQ(manager_->circuit_first_hop(two_node), "r1");
  // The size counts the owner's node too, so two relays give 3.
  EXPECT_EQ(manager_->get_circuit(three_node)->size(), 3u);
  EXPECT_EQ(manager_->get_active_circuits().size(), 2u);
  EXPECT_EQ(manager_->circuit_first_hop(CircuitId::generate()), std::nullopt);
  EXPECT_EQ(manager_->get_circuit(CircuitId::generate()), std::nullopt);

  manager_->expire_circuits(1);  // nothing is old enough yet
  EXPECT_EQ(manager_->get_active_circuits().size(), 2u);
  // Advancing by exactly the lifetime is enough to expire both circuits; the limit is inclusive.
  clock_.advance(UNVERIFIED_LIFETIME);
  manager_->expire_circuits(2);  // both marked retiring, none removed yet
  EXPECT_TRUE(manager_->get_active_circuits().empty());
  // Retiring circuits drop out of the active list and the first-hop lookup, but get_circuit still
  // finds them. A result from get_circuit therefore does not prove that the circuit is active.
  EXPECT_EQ(manager_->circuit_first_hop(two_node), std::nullopt);
  EXPECT_TRUE(manager_->get_circuit(two_node));
}

TEST_F(CircuitManagerTest, FirstHopPolicyPrefersTheIdentitysOwnDifficulty) {
  pow::Difficulty relay_price = pow::MINIMUM_EXPRESS_DIFFICULTY;
  relay_price.n_bits = 4;
  give_policy("r1", relay_price, 1'000);
  EXPECT_EQ(manager_->first_hop_policy("r1", "owner"), (FirstHopPolicy{1'000, relay_price}));
  EXPECT_EQ(manager_->first_hop_policy("r2", "owner"), std::nullopt);

  // Gives the owner an entry of its own, which from then on wins over the relay's price, even
  // though it holds just the defaults.
  ASSERT_TRUE(manager_->relay_difficulties().adopt_default_relay_difficulty("r1", "owner", 1));
  EXPECT_EQ(manager_->first_hop_policy("r1", "owner"),
            (FirstHopPolicy{identity_difficulty::DEFAULT_WORK_QUANTUM, pow::MINIMUM_EXPRESS_DIFFICULTY}));
  // Another identity still pays the relay's own price.
  EXPECT_EQ(manager_->first_hop_policy("r1", "other")->work_quantum,
            manager_->relay_difficulties().relay_fallback("r1")->work_quantum);
}

TEST_F(CircuitManagerTest, DifficultyChangesReachQualityAndFirstHopCircuits) {
  // Both circuits exist before the price does, so the change has to reach circuits already in the
  // pool. The one through r2 is the control and must stay without a price.
  const CircuitId through_r1 = insert({"owner", "r1"});
  const CircuitId through_r2 = insert({"owner", "r2"});
  // Read after the inserts so that the increase below can be put down to the price.
  const std::uint64_t before = manager_->current_quality_generation();
  pow::Difficulty price = pow::MINIMUM_EXPRESS_DIFFICULTY;
  price.n_bits = 9;
  give_policy("r1", price);
  EXPECT_GT(manager_->current_quality_generation(), before);
  EXPECT_EQ(manager_->circuit_snapshot(through_r1)->routed_difficulty, price);
  EXPECT_EQ(manager_->circuit_snapshot(through_r2)->routed_difficulty, std::nullopt);
}

}  // namespace
}  // namespace relay_lib::circuit
