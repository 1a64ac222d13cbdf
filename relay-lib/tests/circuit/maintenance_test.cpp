#include "circuit/maintenance.hpp"

#include <gtest/gtest.h>

#include <map>

#include "pool_fixture.hpp"

namespace relay_lib::circuit {
namespace {

using testing::PoolFixture;

class Maintenance : public PoolFixture {
 protected:
  explicit Maintenance(std::uint64_t max_circuits = 10) : PoolFixture(max_circuits) {}

  void pass(std::vector<std::string> identities) { manager_->maintain_circuits_for_identities(identities); }

  // Terminal relay -> first relays of the owner's active circuits ending there.
  std::map<std::string, std::vector<std::string>> circuits_of(std::string_view owner) {
    std::map<std::string, std::vector<std::string>> out;
    for (const Circuit& circuit : manager_->get_active_circuits()) {
      if (circuit.owner() == owner) out[std::string(circuit.terminal())].emplace_back(*circuit.first_relay());
    }
    for (auto& [terminal, first_hops] : out) std::sort(first_hops.begin(), first_hops.end());
    return out;
  }
  std::size_t hops_to(std::string_view owner, std::string_view terminal) {
    for (const Circuit& circuit : manager_->get_active_circuits()) {
      if (circuit.owner() == owner && circuit.terminal() == terminal) return circuit.path.size() - 1;
    }
    return 0;
  }
};

TEST(MaintenanceCoverage, CoverAndSharedInnerHops) {
  maintenance::CoverageMap coverage;
  const NodePath none;
  EXPECT_FALSE(maintenance::shares_inner_hop(coverage, testing::make_path({"o", "a", "m", "t"})));
  maintenance::cover(coverage, testing::make_path({"o"}));
  EXPECT_TRUE(coverage.empty());
  maintenance::cover(coverage, testing::make_path({"o", "t"}));
  EXPECT_TRUE(coverage.at("t").first_hops.contains("t"));  // a two-node path's first hop is the terminal
  EXPECT_FALSE(maintenance::shares_inner_hop(coverage, testing::make_path({"o", "b", "m", "t"})));  // no inner hops yet
  maintenance::cover(coverage, testing::make_path({"o", "a", "m", "n", "t"}));
  EXPECT_EQ(coverage.at("t").inner_hops, (routing::flow_net::IdentitySet{"m", "n"}));
  EXPECT_TRUE(maintenance::shares_inner_hop(coverage, testing::make_path({"o", "b", "n", "t"})));
  EXPECT_FALSE(maintenance::shares_inner_hop(coverage, testing::make_path({"o", "m", "t"})));  // three nodes
  EXPECT_FALSE(maintenance::shares_inner_hop(coverage, testing::make_path({"o", "b", "x", "t"})));
  EXPECT_FALSE(maintenance::shares_inner_hop(coverage, none));
}

TEST_F(Maintenance, WithoutIdentitiesAPassOnlyExpires) {
  add_identity("owner");
  add_relay("r1");
  link("owner", "r1");
  const CircuitId old = insert({"owner", "r1"});
  clock_.advance(UNVERIFIED_LIFETIME);
  pass({});
  EXPECT_EQ(manager_->maintenance_tick(), 1u);
  EXPECT_TRUE(retiring_since(old));
  EXPECT_EQ(manager_->pool_size(), 1u);
}

TEST_F(Maintenance, QuotasDivideTheCapacityInTextOrder) {
  manager_->set_hop_range(1, 1);
  for (const char* owner : {"a", "b", "c"}) add_identity(owner);
  for (int i = 1; i <= 6; ++i) {
    add_relay("r" + std::to_string(i));
    for (const char* owner : {"a", "b", "c"}) link(owner, "r" + std::to_string(i));
  }
  pass({"c", "a", "b", "a"});
  EXPECT_EQ(manager_->identity_circuit_count("a"), 4u);
  EXPECT_EQ(manager_->identity_circuit_count("b"), 3u);
  EXPECT_EQ(manager_->identity_circuit_count("c"), 3u);
  // With one relay hop every terminal is reached through itself, once per owner.
  for (const auto& [terminal, first_hops] : circuits_of("a")) EXPECT_EQ(first_hops, std::vector<std::string>{terminal});
}

TEST_F(Maintenance, OwnIdentityAndUnusableRelaysAreNeverTerminals) {
  add_relay("r1");
  add_relay("owner");  // the owner known as a relay
  manager_->write_relay_graph([](FlowNetwork& graph) {
    graph.update_node(Node::create("blank", "0.0.0.0", 443, dht::routing::RELAY_NODE));
    graph.update_node(Node::create("portless", "192.0.2.8", 0, dht::routing::RELAY_NODE));
  });
  for (const char* relay : {"r1", "blank", "portless"}) link("owner", relay);
  pass({"owner"});
  const auto circuits = circuits_of("owner");
  ASSERT_EQ(circuits.size(), 1u);
  EXPECT_TRUE(circuits.contains("r1"));
}

TEST_F(Maintenance, ReplanningFollowsGenerationChanges) {
  manager_ = CircuitManager::create(testing::test_config(2), clock_);
  add_identity("owner");
  add_relay("r1");
  add_relay("r2");
  link("owner", "r1");
  link("r1", "r2");
  pass({"owner"});
  EXPECT_EQ(hops_to("owner", "r2"), 2u);

  // A shorter way appears without a generation change: the next pass does not re-plan.
  link("owner", "r2");
  pass({"owner"});
  EXPECT_EQ(hops_to("owner", "r2"), 2u);
  // Once the topology generation moves, re-planning replaces the longer circuit.
  manager_->bump_topology_generation();
  pass({"owner"});
  EXPECT_EQ(hops_to("owner", "r2"), 1u);
  EXPECT_EQ(manager_->pool_size(), 2u);
}

TEST_F(Maintenance, FirstPassReplansEvenWithoutChanges) {
  manager_ = CircuitManager::create(testing::test_config(2), clock_);
  add_identity("owner");
  add_relay("r1");
  add_relay("r2");
  link("owner", "r1");
  link("owner", "r2");
  link("r1", "r2");
  insert({"owner", "r1", "r2"});
  insert({"owner", "r2", "r1"});
  pass({"owner"});  // the owner is at its quota: only re-planning can act
  EXPECT_EQ(hops_to("owner", "r1"), 1u);
  EXPECT_EQ(hops_to("owner", "r2"), 1u);
}

TEST_F(Maintenance, RetiringAndQuarantinedPathsAreNotPlannedAgain) {
  // Every way to t runs through m; the cheapest, through a, belongs to an old circuit.
  // Avoiding it leaves t uncovered, so b covers it and c becomes the one fallback; taking
  // it as coverage would have left only b's fallback.
  for (const bool quarantined : {false, true}) {
    manager_ = CircuitManager::create(testing::test_config(20), clock_);
    add_identity("owner");
    for (const char* relay : {"a", "b", "c"}) {
      add_relay(relay);
      link("owner", relay, std::string_view(relay) == "a" ? 5 : 10);
      link(relay, "m");
    }
    add_relay("m", false);
    add_relay("t", false);
    link("m", "t");
    const CircuitId old = insert({"owner", "a", "m", "t"});
    if (quarantined) {
      ASSERT_TRUE(manager_->quarantine_circuit(old, clock_.now(), std::nullopt));
    } else {
      clock_.advance(UNVERIFIED_LIFETIME);
      manager_->expire_circuits(1);
    }
    pass({"owner"});
    const std::vector<std::string> expected =
        quarantined ? std::vector<std::string>{"a", "b", "c"} : std::vector<std::string>{"b", "c"};
    EXPECT_EQ(circuits_of("owner")["t"], expected) << quarantined;
  }
}

class MaintenanceDiversity : public Maintenance {
 protected:
  MaintenanceDiversity() : Maintenance(20) {}
};

TEST_F(MaintenanceDiversity, SharedInnerRelayGivesExactlyOneFallback) {
  add_identity("owner");
  for (const char* relay : {"a", "b", "c"}) {
    add_relay(relay);
    link("owner", relay);
    link(relay, "m");
  }
  add_relay("m", false);
  add_relay("t", false);
  link("m", "t");
  pass({"owner"});
  // Coverage goes through c (the greater text wins equal costs); of a and b, which can
  // only share m, the first found becomes the one fallback.
  EXPECT_EQ(circuits_of("owner")["t"], (std::vector<std::string>{"a", "c"}));
}

TEST_F(Maintenance, TargetedBuildNeedsAFirstHopWithPolicy) {
  add_identity("owner");
  add_relay("r1", false);
  add_relay("t");
  link("owner", "r1");
  link("r1", "t");
  EXPECT_EQ(manager_->build_circuit_to("owner", "t"), std::nullopt);
  give_policy("r1");
  const auto built = manager_->build_circuit_to("owner", "t");
  ASSERT_TRUE(built);
  EXPECT_EQ(manager_->get_circuit(*built)->size(), 3u);
  EXPECT_EQ(manager_->build_circuit_to("owner", "t"), built);  // reused
}

}  // namespace
}  // namespace relay_lib::circuit
