#include <gtest/gtest.h>

#include <array>

#include "pool_fixture.hpp"

namespace relay_lib::circuit {
namespace {

using namespace std::chrono_literals;
using testing::PoolFixture;

class SmallPool : public PoolFixture {
 protected:
  SmallPool() : PoolFixture(3) {}

  void lease(const CircuitId& id, std::string_view target = "peer") {
    ASSERT_TRUE(manager_->publish_route_lease(route::route_key("owner", target), route::RouteLease::create(id, 0, 0),
                                              std::nullopt));
  }
  // Circuits of owners a, b and c to one relay, inserted a second apart, oldest first.
  std::array<CircuitId, 3> three_a_second_apart() {
    const CircuitId a = insert({"a", "r1"});
    clock_.advance(1s);
    const CircuitId b = insert({"b", "r1"});
    clock_.advance(1s);
    return {a, b, insert({"c", "r1"})};
  }
};

TEST_F(SmallPool, RefusedPathsChangeNothing) {
  manager_->set_hop_range(1, 2);
  NodePath client_second = path({"owner", "r1"});
  client_second[1] = testing::client_node("r1");
  const std::vector<NodePath> refused = {path({"owner"}), client_second, path({"owner", "r1", "r1"}),
                                         path({"owner", "r1", "r2", "r3"})};
  for (const NodePath& p : refused) {
    EXPECT_EQ(manager_->add_circuit_inner(p, InsertionKind::targeted()), std::nullopt);
    EXPECT_EQ(manager_->add_circuit_inner(p, InsertionKind::planned(false)), std::nullopt);
  }
  EXPECT_EQ(manager_->pool_size(), 0u);
  EXPECT_EQ(manager_->current_topology_generation(), 0u);
}

TEST_F(SmallPool, ExistingCircuitsAnswerForEqualPaths) {
  const CircuitId first = insert({"owner", "r1", "r2"});
  EXPECT_EQ(manager_->current_topology_generation(), 1u);
  // An identical path names the circuit, even once it is retiring.
  clock_.advance(UNVERIFIED_LIFETIME);
  manager_->expire_circuits(1);
  ASSERT_TRUE(retiring_since(first));
  EXPECT_EQ(manager_->add_circuit_inner(path({"owner", "r1", "r2"}), InsertionKind::planned(false)), first);

  // A targeted build reuses an active circuit to the same terminal, whatever lies between.
  const CircuitId active = insert({"owner", "r3", "r2"});
  EXPECT_EQ(manager_->add_circuit_inner(path({"owner", "r4", "r2"}), InsertionKind::targeted()), active);
  EXPECT_EQ(manager_->pool_size(), 2u);
  EXPECT_EQ(manager_->current_topology_generation(), 2u);
}

TEST_F(SmallPool, PlannedInsertionAtCapacityOnlyReplacesLongerCircuitsOfTheOwner) {
  insert({"owner", "r1"});
  insert({"owner", "r2", "r3"});
  insert({"other", "r1", "r2", "r3"});
  EXPECT_EQ(manager_->add_circuit_inner(path({"owner", "r4", "r5"}), InsertionKind::planned(false)), std::nullopt);
  EXPECT_EQ(manager_->pool_size(), 3u);
  // A shorter path replaces the owner's longer circuit.
  EXPECT_TRUE(manager_->add_circuit_inner(path({"owner", "r4"}), InsertionKind::planned(false)));
  EXPECT_EQ(manager_->identity_circuit_count("owner"), 2u);
  EXPECT_EQ(manager_->identity_circuit_count("other"), 1u);
}

TEST_F(SmallPool, TargetedEvictionOrder) {
  // Retiring before active.
  const CircuitId retiring = insert({"a", "r1"});
  clock_.advance(UNVERIFIED_LIFETIME);
  manager_->expire_circuits(1);
  const CircuitId verified = insert({"b", "r1"});
  verify(verified);
  const CircuitId unverified = insert({"c", "r1"});
  clock_.advance(1s);
  insert({"d", "r1"}, InsertionKind::targeted());
  EXPECT_FALSE(pooled(retiring));
  // Unverified before verified.
  insert({"e", "r1"}, InsertionKind::targeted());
  EXPECT_FALSE(pooled(unverified));
  EXPECT_TRUE(pooled(verified));
}

TEST_F(SmallPool, TargetedEvictionTakesTheLeastRecentlyUsed) {
  const auto [oldest, middle, newest] = three_a_second_apart();
  clock_.advance(1s);
  manager_->record_emission(oldest);  // now the most recently used
  insert({"d", "r1"}, InsertionKind::targeted());
  EXPECT_TRUE(pooled(oldest));
  EXPECT_FALSE(pooled(middle));
  EXPECT_TRUE(pooled(newest));
}

TEST_F(SmallPool, TargetedEvictionSparesCircuitsBeingVerified) {
  const auto [oldest, middle, newest] = three_a_second_apart();
  lease(middle);  // a lease protects nothing from a targeted build
  manager_->verifying_circuits().insert(oldest, true);
  insert({"d", "r1"}, InsertionKind::targeted());
  EXPECT_TRUE(pooled(oldest));
  EXPECT_FALSE(pooled(middle));

  // With every circuit under verification there is no room to make.
  for (const Circuit& c : manager_->get_active_circuits()) manager_->verifying_circuits().insert(c.id, true);
  EXPECT_EQ(manager_->add_circuit_inner(path({"e", "r1"}), InsertionKind::targeted()), std::nullopt);
  EXPECT_TRUE(pooled(newest));
  EXPECT_EQ(manager_->pool_size(), 3u);
}

TEST_F(SmallPool, ReplanningNeverEvictsLeasedOrVerifyingCircuits) {
  const CircuitId leased = insert({"owner", "r1", "r2", "r3"});
  const CircuitId verifying = insert({"owner", "r2", "r3", "r4"});
  lease(leased);
  manager_->verifying_circuits().insert(verifying, true);
  EXPECT_EQ(manager_->add_circuit_inner(path({"owner", "r5"}), InsertionKind::planned(true)), std::nullopt);
  EXPECT_EQ(manager_->pool_size(), 2u);
  // Without protection the longer circuit goes, even with room to spare.
  const CircuitId free = insert({"owner", "r3", "r4", "r5"});
  EXPECT_TRUE(manager_->add_circuit_inner(path({"owner", "r5"}), InsertionKind::planned(true)));
  EXPECT_FALSE(pooled(free));
  EXPECT_TRUE(pooled(leased));
  EXPECT_TRUE(pooled(verifying));
}

TEST_F(SmallPool, ExpiryMarksThenRemovesAtMostHalfPerPass) {
  const CircuitId a = insert({"a", "r1"});
  insert({"b", "r1"});
  insert({"c", "r1"});
  clock_.advance(UNVERIFIED_LIFETIME);
  manager_->expire_circuits(1);  // marked, all stay
  EXPECT_EQ(manager_->pool_size(), 3u);
  EXPECT_EQ(retiring_since(a), 1u);
  manager_->expire_circuits(2);
  EXPECT_EQ(manager_->pool_size(), 2u);
  manager_->expire_circuits(3);
  EXPECT_EQ(manager_->pool_size(), 1u);
  manager_->expire_circuits(4);
  EXPECT_EQ(manager_->pool_size(), 0u);
}

TEST_F(SmallPool, ExpiryByAgeAndBlockBudget) {
  auto config = testing::test_config();
  config->routing.circuit_max_blocks = 2;
  auto manager = CircuitManager::create(config, clock_);
  const CircuitId spent = *manager->add_circuit_inner(path({"a", "r1"}), InsertionKind::planned(false));
  const CircuitId verified = *manager->add_circuit_inner(path({"b", "r1"}), InsertionKind::planned(false));
  const CircuitId young = *manager->add_circuit_inner(path({"c", "r1"}), InsertionKind::planned(false));
  manager->mark_verified_for(verified, "b");
  manager->record_emission(spent);
  manager->expire_circuits(1);
  EXPECT_FALSE(manager->circuit_snapshot(spent)->retiring());
  manager->record_emission(spent);
  clock_.advance(10'000s);
  manager->expire_circuits(2);
  EXPECT_EQ(manager->circuit_snapshot(spent)->retiring_since, 2u);
  EXPECT_FALSE(manager->circuit_snapshot(verified)->retiring());  // verified: 14,400 s
  EXPECT_EQ(manager->circuit_snapshot(young)->retiring_since, 2u);  // unverified: 7,200 s
  EXPECT_EQ(manager->circuit_snapshot(spent)->emitted_blocks, 2u);
  EXPECT_EQ(manager->circuit_snapshot(spent)->last_used, clock_.now() - 10'000s);
}

TEST_F(SmallPool, SingleMarkedCircuitIsRemovedOnTheNextPass) {
  const CircuitId only = insert({"a", "r1"});
  clock_.advance(UNVERIFIED_LIFETIME);
  manager_->expire_circuits(7);
  EXPECT_TRUE(pooled(only));
  manager_->expire_circuits(8);
  EXPECT_FALSE(pooled(only));
}

TEST_F(SmallPool, TrimKeepsTheMostValuableCircuits) {
  const CircuitId retiring = insert({"owner", "r1"});
  clock_.advance(UNVERIFIED_LIFETIME);
  manager_->expire_circuits(1);
  const CircuitId verified = insert({"owner", "r2"});
  verify(verified);
  const CircuitId unverified = insert({"owner", "r3"});
  manager_->trim_identity_circuits("owner", 1);
  EXPECT_FALSE(pooled(retiring));
  EXPECT_FALSE(pooled(unverified));
  EXPECT_TRUE(pooled(verified));
  manager_->trim_identity_circuits("owner", 0);
  EXPECT_EQ(manager_->pool_size(), 0u);
}

TEST_F(SmallPool, RemovalReleasesWhatHangsOffACircuit) {
  const CircuitId a = insert({"owner", "r1"});
  const CircuitId b = insert({"owner", "r2", "r1"});
  const CircuitId c = insert({"owner", "r3"});
  EXPECT_EQ(manager_->circuit_snapshot(b)->hop_session_slot, 1u);
  manager_->health_entry(a, [](health::CircuitHealth& h) { h.quarantine_count = 2; });
  EXPECT_EQ(manager_->verification_attempt_revision(a), 0u);
  EXPECT_EQ(manager_->remove_circuits_with_first_hop("r1"), 1u);  // only position 1 counts
  EXPECT_FALSE(manager_->inspect_health(a, [](const health::CircuitHealth&) {}));
  EXPECT_EQ(manager_->logged_remove(a), std::nullopt);
  // The freed slot is reused before a new number.
  const CircuitId d = insert({"owner", "r4"});
  EXPECT_EQ(manager_->circuit_snapshot(d)->hop_session_slot, 0u);
  EXPECT_TRUE(pooled(b));
  EXPECT_TRUE(pooled(c));
}

TEST_F(SmallPool, VerifiedTargetsAndHopSessions) {
  const CircuitId id = insert({"owner", "r1"});
  verify(id);
  // A confirmed delivery to a new target changes route quality once; a repeat or a circuit
  // that is not pooled changes nothing.
  const std::uint64_t before = manager_->current_quality_generation();
  manager_->mark_verified_for(id, "peer");
  EXPECT_EQ(manager_->current_quality_generation(), before + 1);
  manager_->mark_verified_for(id, "peer");
  manager_->mark_verified_for(CircuitId::generate(), "peer");
  EXPECT_EQ(manager_->current_quality_generation(), before + 1);
  const std::uint64_t quality = manager_->current_quality_generation();
  manager_->clear_verified_for_target("peer");
  EXPECT_EQ(manager_->current_quality_generation(), quality + 1);
  manager_->clear_verified_for_target("peer");  // held nowhere: no change
  EXPECT_EQ(manager_->current_quality_generation(), quality + 1);

  auto set = std::make_shared<session_route::ActiveHopSessionSet>();
  set->path = *manager_->get_circuit(id);
  manager_->activate_hop_sessions(id, set);
  EXPECT_EQ(manager_->active_hop_sessions(id), set);
  // A set of an older attempt is invalid: it is retired and the verification withdrawn.
  set->revision = 5;
  EXPECT_EQ(manager_->active_hop_sessions(id), nullptr);
  EXPECT_FALSE(set->live);
  EXPECT_FALSE(manager_->circuit_snapshot(id)->verified());
  EXPECT_EQ(manager_->verification_attempt_revision(id), 1u);
}

}  // namespace
}  // namespace relay_lib::circuit
