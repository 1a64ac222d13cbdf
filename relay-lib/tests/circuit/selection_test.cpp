#include <gtest/gtest.h>

#include "pool_fixture.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"

namespace relay_lib::circuit {
namespace {

using namespace std::chrono_literals;
using route::RouteLease;
using testing::CapturedLog;
using testing::PoolFixture;

class Selection : public PoolFixture {
 protected:
  Selection() {
    add_identity("owner");
    manager_->write_relay_graph([](FlowNetwork& graph) { graph.update_node(testing::client_node("peer")); });
  }

  // The target is attached to the relay; the relay gets a policy.
  void attach(const std::string& relay) {
    add_relay(relay);
    link("peer", relay);
  }
  CircuitId verified(const std::vector<std::string>& relays, std::optional<LatencyMicros> latency_us = 100'000) {
    std::vector<std::string> ids{"owner"};
    ids.insert(ids.end(), relays.begin(), relays.end());
    const CircuitId id = insert(ids);
    verify(id);
    manager_->set_circuit_latency(id, latency_us);
    return id;
  }
  std::expected<RouteLease, CircuitError> select(std::optional<RouteLease> hint = std::nullopt) {
    const auto attachments = manager_->target_attachment_relays("peer");
    EXPECT_TRUE(attachments);
    attachments_ = *attachments;
    return manager_->select_or_build_target_circuit(
        TargetRouteRequest{"owner", "peer", attachments_, 100, pow::MINIMUM_EXPRESS_DIFFICULTY}, std::move(hint));
  }
  CircuitId selected() {
    auto lease = select();
    EXPECT_TRUE(lease) << to_string(lease.error());
    return lease ? lease->circuit_id : CircuitId::generate();
  }
  std::vector<std::string> changes(CapturedLog& log) {
    std::vector<std::string> out;
    for (const auto& line : log.lines()) {
      if (line.find("Authenticated route lease changed") != std::string::npos) out.push_back(line);
    }
    return out;
  }

  std::vector<std::string> attachments_;
};

TEST_F(Selection, AttachmentRelaysAndHintChecks) {
  attach("x");
  attach("w");
  add_relay("unattached");
  manager_->write_relay_graph([](FlowNetwork& graph) {
    graph.update_node(Node::create("blank", "0.0.0.0", 0, dht::routing::RELAY_NODE));
    graph.update_node(testing::client_node("friend"));
    graph.add_edge("peer", "blank", 1, 1);
    graph.add_edge("peer", "friend", 1, 1);
    graph.add_edge("peer", "x", 1, 1);
    graph.add_edge("ghost", "x", 1, 1);  // links of an identity without a record
  });
  EXPECT_EQ(manager_->target_attachment_relays("peer"), (std::vector<std::string>{"w", "x"}));
  EXPECT_EQ(manager_->target_attachment_relays("nobody"), std::vector<std::string>{});
  EXPECT_EQ(manager_->target_attachment_relays("ghost"), std::vector<std::string>{});

  const std::vector<std::string> attachments{"w", "x"};
  const CircuitId good = insert({"owner", "x"});
  const CircuitId elsewhere = insert({"owner", "unattached"});
  const CircuitId gone = CircuitId::generate();
  EXPECT_TRUE(manager_->validate_target_circuit_hint(good, attachments));
  EXPECT_EQ(to_string(manager_->validate_target_circuit_hint(elsewhere, attachments).error()),
            "Circuit " + elsewhere.to_string() + " does not terminate at a relay attached to the target");
  EXPECT_EQ(to_string(manager_->validate_target_circuit_hint(gone, attachments).error()),
            "Circuit " + gone.to_string() + " is no longer active");
}

TEST_F(Selection, RoutabilityAndEligibilityReasons) {
  using route::RouteIneligibility;
  attach("x");
  add_relay("nopolicy", false);
  add_relay("w");
  link("peer", "nopolicy");
  const std::vector<std::string> attachments{"nopolicy", "x"};
  const auto reason = [&](const CircuitId& id, std::string_view owner = "owner") {
    return manager_->route_eligibility(*manager_->circuit_snapshot(id), owner, "peer", attachments);
  };
  const CircuitId good = verified({"x"});
  EXPECT_EQ(reason(good), std::nullopt);
  EXPECT_EQ(reason(good, "stranger"), RouteIneligibility::OwnerMismatch);
  EXPECT_EQ(reason(insert({"owner", "nopolicy"})), RouteIneligibility::MissingRelayDifficultyPolicy);
  EXPECT_EQ(reason(insert({"owner", "elsewhere"})), RouteIneligibility::TargetAttachmentMismatch);
  EXPECT_EQ(reason(insert({"owner", "w", "x"})), RouteIneligibility::OwnerUnverified);
  manager_->health_entry(good, [](health::CircuitHealth& h) { h.exclusions.emplace("peer", health::TargetExclusion{}); });
  EXPECT_EQ(reason(good), RouteIneligibility::HealthUnusable);
  clock_.advance(UNVERIFIED_LIFETIME + VERIFIED_LIFETIME);
  manager_->expire_circuits(1);
  EXPECT_EQ(reason(good), RouteIneligibility::Draining);
  EXPECT_EQ(manager_->route_eligibility(*manager_->circuit_snapshot(good), "owner", "peer", {}),
            RouteIneligibility::Draining);
}

TEST_F(Selection, NoRouteFailureCountsAndRequestsVerification) {
  auto lease = select();
  ASSERT_FALSE(lease);
  EXPECT_EQ(to_string(lease.error()),
            "no verified circuit reaches the target's relays (0 awaiting verification, 0 quarantined or "
            "suspect)");

  attach("x");
  attach("w");
  const CircuitId waiting = insert({"owner", "x"});
  const CircuitId quarantined = verified({"w"});
  manager_->quarantine_circuit(quarantined, clock_.now(), std::nullopt);
  lease = select();
  ASSERT_FALSE(lease);
  EXPECT_EQ(to_string(lease.error()),
            "no verified circuit reaches the target's relays (1 awaiting verification, 1 quarantined or "
            "suspect)");
  bool requested = false;
  manager_->inspect_health(waiting, [&](const health::CircuitHealth& h) {
    requested = h.requested_verification == health::RequestedVerification::Routine;
  });
  EXPECT_TRUE(requested);
}

TEST_F(Selection, MissingCircuitsAreBuiltToTheAttachmentRelays) {
  attach("x");
  link("owner", "x");
  auto lease = select();
  ASSERT_FALSE(lease);  // built, but not verified yet
  EXPECT_EQ(to_string(lease.error()),
            "no verified circuit reaches the target's relays (1 awaiting verification, 0 quarantined or "
            "suspect)");
  ASSERT_EQ(manager_->get_active_circuits().size(), 1u);
  verify(manager_->get_active_circuits()[0].id);
  EXPECT_TRUE(select());
}

TEST_F(Selection, FirstLeaseIsLoggedOnceAndReusedWithoutRanking) {
  attach("x");
  const CircuitId only = verified({"x"});
  CapturedLog log("relay_lib::circuit=info");
  auto lease = select();
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->circuit_id, only);
  EXPECT_EQ(lease->switched_at, std::nullopt);
  const auto logged = changes(log);
  ASSERT_EQ(logged.size(), 1u);
  for (const char* part :
       {" reason=InitialNoPrior ineligibility=None old_circuit_id=None old_first_hop=None "
        "old_topology_generation=None old_quality_generation=None cached_old_circuit_id=None new_circuit_id=",
        " new_first_hop=Some(\"x\") topology_generation=", " old_score=None new_score=Some(CandidateScore { ",
        " publication_unix_ns=Some(", " publication_to_emission_ns=0 "}) {
    EXPECT_NE(logged[0].find(part), std::string::npos) << part << "\n" << logged[0];
  }
  // The cached lease is returned as it is while nothing changed.
  EXPECT_EQ(selected(), only);
  EXPECT_EQ(changes(log).size(), 1u);
}

TEST_F(Selection, HintsAreTakenAsTheyAreWhileCurrent) {
  attach("x");
  attach("w");
  const CircuitId slow = verified({"x"}, 500'000);
  auto lease = select();
  ASSERT_TRUE(lease);
  const CircuitId fast = verified({"w"}, 1'000);  // inserting and verifying move both generations
  RouteLease hint = *lease;
  hint.topology_generation = manager_->current_topology_generation();
  hint.quality_generation = manager_->current_quality_generation();
  CapturedLog log("relay_lib::circuit=info");
  auto kept = select(hint);
  EXPECT_EQ(kept->circuit_id, slow);
  EXPECT_EQ(kept->prepared_route, hint.prepared_route);  // the hint itself

  // A hint of another quality generation is dropped; the cached lease is re-ranked and,
  // still the best there is, republished with the new generations and no log line.
  manager_->bump_quality_generation();
  manager_->logged_remove(fast);
  auto renewed = select(hint);
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->circuit_id, slow);
  EXPECT_EQ(renewed->quality_generation, manager_->current_quality_generation());
  EXPECT_TRUE(changes(log).empty());
}

TEST_F(Selection, DominanceNeedsTwentyMillisecondsAndAQuarter) {
  struct Case {
    LatencyMicros current, challenger;
    bool held;
    bool switches;
  };
  for (const Case& c : {Case{100'000, 75'000, false, false}, Case{60'000, 40'001, false, false},
                        Case{60'000, 40'000, false, true}, Case{100'000, 74'000, true, false},
                        Case{100'000, 74'000, false, true}}) {
    manager_ = CircuitManager::create(testing::test_config(), clock_);
    add_identity("owner");
    manager_->write_relay_graph([](FlowNetwork& graph) { graph.update_node(testing::client_node("peer")); });
    attach("x");
    attach("w");
    const CircuitId current = verified({"x"}, c.current);
    ASSERT_EQ(selected(), current);
    const CircuitId challenger = verified({"w"}, c.challenger);
    if (c.held) manager_->health_entry(challenger, [](health::CircuitHealth& h) { h.quarantine_count = 1; });
    auto lease = select();
    ASSERT_TRUE(lease);
    EXPECT_EQ(lease->circuit_id, c.switches ? challenger : current)
        << static_cast<std::uint64_t>(c.current) << " " << static_cast<std::uint64_t>(c.challenger);
    EXPECT_EQ(lease->switched_at.has_value(), c.switches);
  }
}

TEST_F(Selection, SwitchesWaitOutTheHoldAndTwoConfirmations) {
  attach("x");
  attach("w");
  const CircuitId a = verified({"x"}, 100'000);
  const CircuitId b = verified({"w"}, 150'000);
  CapturedLog log("relay_lib::circuit=info");
  ASSERT_EQ(selected(), a);

  manager_->set_circuit_latency(b, 74'000);
  manager_->bump_quality_generation();
  auto lease = select();  // never switched: a dominating circuit is taken at once
  ASSERT_EQ(lease->circuit_id, b);
  const Instant switched = *lease->switched_at;
  EXPECT_EQ(switched, clock_.now());

  manager_->set_circuit_latency(a, 50'000);
  clock_.advance(3s);
  manager_->bump_quality_generation();
  lease = select();
  EXPECT_EQ(lease->circuit_id, b);
  EXPECT_EQ(lease->stable_until, switched + 10s);  // held
  EXPECT_EQ(lease->pending, std::nullopt);

  clock_.advance(7s);  // the hold is over: the replacement becomes pending
  lease = select();
  EXPECT_EQ(lease->circuit_id, b);
  ASSERT_TRUE(lease->pending);
  EXPECT_EQ(lease->pending->circuit_id, a);
  EXPECT_EQ(lease->pending->confirmations, 1u);
  EXPECT_EQ(lease->stable_until, clock_.now() + 10s);
  clock_.advance(5s);
  EXPECT_EQ(selected(), b);  // stable until then, without ranking

  clock_.advance(5s);  // confirmed a second time, 10 s after it was first seen
  lease = select();
  EXPECT_EQ(lease->circuit_id, a);
  EXPECT_EQ(lease->switched_at, clock_.now());

  const auto logged = changes(log);
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_NE(logged[0].find("reason=InitialNoPrior"), std::string::npos);
  EXPECT_NE(logged[1].find("reason=InitialDominance"), std::string::npos);
  EXPECT_NE(logged[2].find("reason=SustainedImprovement"), std::string::npos);
  EXPECT_NE(logged[2].find("old_score=Some(CandidateScore { latency_us: Some(74000)"), std::string::npos);
}

TEST_F(Selection, WithoutDeliveryCostsOnlyFarCheaperWorkReplaces) {
  pow::Difficulty cheap = pow::MINIMUM_EXPRESS_DIFFICULTY;
  cheap.n_bits = 5;  // work 8 x 32
  pow::Difficulty dear = cheap;
  dear.n_bits = 8;
  attach("x");
  attach("w");
  give_policy("x", cheap);
  give_policy("w", dear);
  const CircuitId a = verified({"x"});
  const CircuitId b = verified({"w"});
  ASSERT_EQ(selected(), a);
  pow::Difficulty cheaper = cheap;
  cheaper.n_bits = 3;  // more than an eighth of a's work: no replacement
  give_policy("w", cheaper);
  EXPECT_EQ(select()->pending, std::nullopt);
  cheaper.n_bits = 2;  // exactly an eighth
  give_policy("w", cheaper);
  auto lease = select();
  EXPECT_EQ(lease->circuit_id, a);
  ASSERT_TRUE(lease->pending);
  EXPECT_EQ(lease->pending->circuit_id, b);
  clock_.advance(10s);
  EXPECT_EQ(selected(), b);
}

TEST_F(Selection, FreshRankingMovesAwayFromTheIneligiblePriorPath) {
  // The prior lease runs a -> x and is quarantined; candidates share nothing with it, only
  // its exit relay (counting 2), or only its first hop.
  for (const bool with_disjoint : {true, false}) {
    manager_ = CircuitManager::create(testing::test_config(), clock_);
    add_identity("owner");
    manager_->write_relay_graph([](FlowNetwork& graph) { graph.update_node(testing::client_node("peer")); });
    for (const char* relay : {"a", "b", "c"}) add_relay(relay);
    attach("x");
    attach("w");
    const CircuitId prior = verified({"a", "x"});
    ASSERT_EQ(selected(), prior);
    manager_->quarantine_circuit(prior, clock_.now(), std::nullopt);
    const std::optional<CircuitId> disjoint = with_disjoint ? std::optional(verified({"b", "w"})) : std::nullopt;
    const CircuitId same_exit = verified({"c", "x"});
    const CircuitId same_first = verified({"a", "w"});
    CapturedLog log("relay_lib::circuit=info");
    EXPECT_EQ(selected(), disjoint.value_or(same_exit));
    EXPECT_NE(changes(log).back().find("reason=IneligiblePrior ineligibility=Some(HealthUnusable) old_circuit_id=Some(\"" +
                                        prior.to_string() + "\") old_first_hop=Some(\"a\")"),
              std::string::npos)
        << changes(log).back();
    if (with_disjoint) continue;

    // A lease whose circuit left the pool is replaced; its first hop is no longer known.
    manager_->logged_remove(same_exit);
    EXPECT_EQ(selected(), same_first);
    EXPECT_NE(changes(log).back().find("ineligibility=Some(MissingCircuit) old_circuit_id=Some(\"" +
                                        same_exit.to_string() + "\") old_first_hop=None"),
              std::string::npos)
        << changes(log).back();
  }
}

TEST_F(Selection, PublicationRecordsOnlyChangesOfThePooledCircuit) {
  attach("x");
  const CircuitId first = verified({"x"});
  const route::RouteKey key = route::route_key("owner", "peer");
  const route::RouteChangeRequest change{route::RouteChangeReason::InitialNoPrior, std::nullopt, std::nullopt,
                                         std::nullopt, std::nullopt};
  CapturedLog log("relay_lib::circuit=info");
  ASSERT_TRUE(manager_->publish_route_lease(key, RouteLease::create(first, 0, 0), change)->change);
  // The cached lease already names the circuit: stored with the new generations, no record.
  auto again = manager_->publish_route_lease(key, RouteLease::create(first, 5, 6), change);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->change);
  std::move(*again).observe(clock_);
  EXPECT_EQ(manager_->cached_route_lease(key)->topology_generation, 5u);

  const CircuitId gone = verified({"x", "y"});
  manager_->logged_remove(gone);
  EXPECT_EQ(to_string(manager_->publish_route_lease(key, RouteLease::create(gone, 7, 7), change).error()),
            "selected circuit was removed before lease publication");
  EXPECT_EQ(manager_->cached_route_lease(key)->circuit_id, first);
  EXPECT_TRUE(changes(log).empty());
}

TEST(ValidatedRouteTarget, CanonicalAndTolerantForms) {
  const auto [signing, verifying] = crypto::AsymCrypt::generate_key_pair_signing();
  const std::string text = crypto::AsymCrypt::verifying_key_to_string(verifying);
  EXPECT_TRUE(route::ValidatedRouteTarget::parse(text)->canonical);
  const std::string padded = text + "=";
  const auto tolerant = route::ValidatedRouteTarget::parse(padded);
  ASSERT_TRUE(tolerant);
  EXPECT_FALSE(tolerant->canonical);
  EXPECT_EQ(tolerant->target, padded);
  EXPECT_TRUE(to_string(route::ValidatedRouteTarget::parse("short").error())
                  .starts_with("Invalid circuit target identity: "));
}

}  // namespace
}  // namespace relay_lib::circuit
