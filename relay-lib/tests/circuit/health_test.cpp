/*
 * Follows route health through the circuit pool manager, from a recorded attempt to rerouting and
 * quarantine. An attempt is pending until it is acknowledged or released; if it waits too long,
 * detect_suspect_routes() reports its route, and depending on the alternatives the target is
 * excluded from that circuit or the circuit is kept and verified again. Quarantine takes a circuit
 * away from all its targets. The tests set the time through clock_ and read copies of the records.
 * Notifiers keep a wake-up until it is taken, so a test first empties one with woken() and then
 * checks the step of interest.
 */
#include <gtest/gtest.h>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"

#include "pool_fixture.hpp"

namespace relay_lib::circuit {
namespace {

using namespace std::chrono_literals;
using health::CircuitHealth;
using health::RequestedVerification;
using testing::PoolFixture;

// Takes the wake-up a notifier kept, if it kept one; waits on a virtual clock otherwise.
bool woken(platform::runtime::Notified wait) {
  using namespace platform::runtime;
  auto runtime = Runtime::current_thread({.virtual_time = true});
  // The notifier is a parameter of the coroutine and not a capture, so it lives in the coroutine's
  // own frame while the wait is suspended. The result is false when the 1 ms passes first.
  return runtime.block_on([](Notified notified) -> Task<bool> {
    co_return (co_await timeout(1ms, std::move(notified))).has_value();
  }(std::move(wait)));
}

// Fixture for tests that look at whole health records. Circuits made with insert() alone are
// unverified, and is_route_usable() refuses those, so tests about usable routes or alternatives
// need verified_circuit().
class RouteHealthTest : public PoolFixture {
 protected:
  // A circuit verified for its owner, from "owner" through the given relays.
  CircuitId verified_circuit(const std::vector<std::string>& relays, const std::string& owner = "owner") {
    // The owner goes in front because a path starts with its owner; the relays follow in the order
    // of travel.
    std::vector<std::string> ids{owner};
    ids.insert(ids.end(), relays.begin(), relays.end());
    const CircuitId id = insert(ids);
    verify(id);
    return id;
  }
  // Returns a copy, so a test can go on changing the pool and compare later. A circuit without a
  // record fails the expectation, so tests that expect no record call inspect_health() directly.
  CircuitHealth health_of(const CircuitId& id) {
    CircuitHealth copy;
    EXPECT_TRUE(manager_->inspect_health(id, [&](const CircuitHealth& record) { copy = record; }));
    return copy;
  }
  // Target "peer" attached to relay "x" in the graph.
  void attach_peer() {
    add_relay("x");
    manager_->write_relay_graph([](FlowNetwork& graph) {
      graph.update_node(testing::client_node("peer"));
      graph.add_edge("peer", "x", routing::flow_net::EDGE_CAPACITY, 10);
      graph.add_edge("x", "peer", routing::flow_net::EDGE_CAPACITY, 10);
    });
  }
};

TEST_F(RouteHealthTest, RecordsAreMadeOnlyForPooledCircuits) {
  const CircuitId id = insert({"owner", "r1"});
  const CircuitId gone = CircuitId::generate();
  // health_entry() creates a record when there is none, but not for an id outside the pool. The
  // calls on this id must leave nothing behind, which the failed inspection below confirms.
  EXPECT_FALSE(manager_->health_entry(gone, [](CircuitHealth&) {}));
  manager_->record_route_attempt(gone, "peer", clock_.now());
  EXPECT_FALSE(manager_->inspect_health(gone, [](const CircuitHealth&) {}));
  EXPECT_FALSE(manager_->quarantine_circuit(gone, clock_.now(), std::nullopt));
  EXPECT_TRUE(manager_->health_entry(id, [](CircuitHealth&) {}));
  EXPECT_TRUE(manager_->inspect_health(id, [](const CircuitHealth&) {}));
}

TEST_F(RouteHealthTest, ExclusionsAndTheirStrikes) {
  const CircuitId id = insert({"owner", "r1"});
  manager_->health_entry(id, [](CircuitHealth& h) { h.suspect_targets.insert("peer"); });
  // Takes any wake-up left over from the setup, so the next check sees only the one from
  // exclude_target().
  woken(manager_->reroute_applied());
  EXPECT_TRUE(manager_->exclude_target(id, "peer", clock_.now()));
  EXPECT_TRUE(woken(manager_->reroute_applied()));
  // A repeated exclusion reports false, wakes nobody and keeps the first start time: the trial
  // below is still 8 s from now, not 9 s.
  EXPECT_FALSE(manager_->exclude_target(id, "peer", clock_.now() + 1s));
  EXPECT_FALSE(woken(manager_->reroute_applied()));
  CircuitHealth record = health_of(id);
  EXPECT_TRUE(record.suspect_targets.empty());
  EXPECT_EQ(record.exclusions.at("peer").trial_at(), clock_.now() + 8s);

  // Released by a verification after its trial, then excluded again: one more strike.
  clock_.advance(8s);
  // The release remembers the strikes of the exclusion. The next one therefore starts with one
  // strike and waits 8 s x 2 = 16 s.
  manager_->health_entry(id, [&](CircuitHealth& h) { h.release_trial_exclusions(clock_.now()); });
  EXPECT_TRUE(manager_->exclude_target(id, "peer", clock_.now()));
  EXPECT_EQ(health_of(id).exclusions.at("peer").trial_at(), clock_.now() + 16s);
  EXPECT_FALSE(manager_->exclude_target(CircuitId::generate(), "peer", clock_.now()));
}

TEST_F(RouteHealthTest, RouteUsability) {
  const CircuitId verified = verified_circuit({"r1"});
  const CircuitId unverified = insert({"owner", "r2"});
  EXPECT_TRUE(manager_->is_route_usable(verified, "owner", "peer"));  // no health record yet
  EXPECT_FALSE(manager_->is_route_usable(unverified, "owner", "peer"));
  EXPECT_FALSE(manager_->is_route_usable(verified, "someone-else", "peer"));
  manager_->health_entry(verified, [](CircuitHealth&) {});
  // An exclusion closes the circuit for this one target; "other" can still use it. The quarantine
  // further down closes it for "other" as well.
  manager_->exclude_target(verified, "peer", clock_.now());
  EXPECT_FALSE(manager_->is_route_usable(verified, "owner", "peer"));
  EXPECT_TRUE(manager_->is_route_usable(verified, "owner", "other"));
  manager_->quarantine_circuit(verified, clock_.now(), std::nullopt);
  EXPECT_FALSE(manager_->is_route_usable(verified, "owner", "other"));
}

TEST_F(RouteHealthTest, AttemptsNeedOneSettlementEach) {
  const CircuitId id = insert({"owner", "r1"});
  const Instant t = clock_.now();
  // Both attempts have the same start time and share one pending entry with a count of 2. The
  // acknowledgement takes one off and the release the other, so each attempt needs its own
  // settlement.
  manager_->record_route_attempt(id, "peer", t);
  manager_->record_route_attempt(id, "peer", t);
  manager_->record_route_acknowledgement(id, "peer", t, t + 50ms, true);
  EXPECT_EQ(health_of(id).routes.at("peer").pending.at(t), 1u);
  manager_->release_route_attempt(id, "peer", t);
  EXPECT_TRUE(health_of(id).routes.at("peer").pending.empty());

  // An attempt started before an acknowledged one never makes the route suspect.
  manager_->record_route_attempt(id, "peer", t - 1s);
  clock_.advance(60s);
  EXPECT_TRUE(manager_->detect_suspect_routes(clock_.now()).empty());
}

TEST_F(RouteHealthTest, AcknowledgementsYieldSamplesFromTheSecondOn) {
  const CircuitId id = insert({"owner", "r1"});
  const Instant t = clock_.now();
  manager_->record_route_attempt(id, "peer", t);
  // The first answer only marks the route as acknowledged; its 80 ms do not enter the estimate.
  manager_->record_route_acknowledgement(id, "peer", t, t + 80ms, true);
  EXPECT_TRUE(health_of(id).routes.at("peer").acknowledged);
  EXPECT_EQ(health_of(id).routes.at("peer").rtt, std::nullopt);
  // No attempt was recorded for this start time. The answer still yields a sample, which as the
  // first one sets 80 ms and a variance of 40 ms.
  manager_->record_route_acknowledgement(id, "peer", t + 1s, t + 1s + 80ms, true);
  EXPECT_EQ(health_of(id).routes.at("peer").rtt, (health::RttEstimate{80ms, 40ms}));
  // A negative round trip counts as 0 ms. The variance becomes 3/4 of 40 ms plus 1/4 of 80 ms,
  // which is 50 ms, and the smoothed value 7/8 of 80 ms, which is 70 ms.
  manager_->record_route_acknowledgement(id, "peer", t + 2s, t + 1s, true);  // answered before it started
  EXPECT_EQ(health_of(id).routes.at("peer").rtt, (health::RttEstimate{70ms, 50ms}));
  EXPECT_EQ(health_of(id).routes.at("peer").last_acknowledged_at, t + 1s + 80ms);  // never moves back
  // This mark follows the start time of the answered attempt, so it moves on to t + 2s although
  // the time of the last answer stayed where it was.
  EXPECT_EQ(health_of(id).routes.at("peer").acknowledged_through, t + 2s);
}

TEST_F(RouteHealthTest, LatencyRegressionAsksForUrgentVerification) {
  const CircuitId id = insert({"owner", "r1"});
  // Against a baseline of 100 ms, a smoothed value of 125 ms is still accepted and 126 ms is a
  // regression. The request is reset in each round so that one case cannot decide the next.
  for (const auto& [smoothed, regression] : std::vector<std::pair<Duration, bool>>{{125ms, false}, {126ms, true}}) {
    manager_->health_entry(id, [&](CircuitHealth& h) {
      h.latency_baseline = 100ms;
      h.requested_verification = RequestedVerification::None;
      health::RouteHealth& route = h.route_for("peer");
      route.latency_offset = 0ms;
      route.rtt = health::RttEstimate{smoothed, 1ms};
    });
    manager_->record_route_acknowledgement(id, "peer", clock_.now(), clock_.now(), false);
    EXPECT_EQ(health_of(id).requested_verification,
              regression ? RequestedVerification::Urgent : RequestedVerification::None)
        << smoothed.count();
  }
}

TEST_F(RouteHealthTest, AcknowledgementLiftsExclusionsAndBackOffs) {
  const CircuitId id = insert({"owner", "r1"});
  const CircuitId other = insert({"owner", "r2"});
  // A suspicion wait is at most 30 s, so an attempt begun 31 s ago is overdue at once, whatever
  // the number of strikes. Other tests here use the same offset.
  manager_->record_route_attempt(id, "peer", clock_.now() - 31s);
  ASSERT_EQ(manager_->detect_suspect_routes(clock_.now()).size(), 1u);
  EXPECT_EQ(manager_->target_backoff("peer"), 1u);
  manager_->exclude_target(id, "peer", clock_.now());
  // Lifting an exclusion changes which routes can be used, and the quality generation must rise by
  // exactly one for it.
  const std::uint64_t quality = manager_->current_quality_generation();
  manager_->record_route_acknowledgement(id, "peer", clock_.now(), clock_.now(), false);
  EXPECT_TRUE(health_of(id).exclusions.empty());
  EXPECT_EQ(manager_->current_quality_generation(), quality + 1);
  EXPECT_EQ(manager_->target_backoff("peer"), 0u);

  // An answer over any circuit, even an unknown one, ends the back-off.
  manager_->record_route_attempt(other, "peer", clock_.now() - 31s);
  manager_->detect_suspect_routes(clock_.now());
  EXPECT_EQ(manager_->target_backoff("peer"), 1u);
  manager_->record_route_acknowledgement(CircuitId::generate(), "peer", clock_.now(), clock_.now(), false);
  EXPECT_EQ(manager_->target_backoff("peer"), 0u);
}

TEST_F(RouteHealthTest, BackOffStrikesGrowToFiveAndExpire) {
  const CircuitId id = insert({"owner", "r1"});
  // The passes are 10 s apart, well within the 30 s life of a back-off, so the strikes add up. The
  // sixth pass shows the limit of five.
  for (std::uint32_t pass = 1; pass <= 6; ++pass) {
    manager_->record_route_attempt(id, "peer", clock_.now() - 31s);
    ASSERT_EQ(manager_->detect_suspect_routes(clock_.now()).size(), 1u);
    EXPECT_EQ(manager_->target_backoff("peer"), std::min(pass, 5u)) << pass;
    clock_.advance(10s);
  }
  // The last strike is 40 s old after this step. The next suspicion must then start again at one
  // and not go on from five.
  clock_.advance(30s);
  EXPECT_EQ(manager_->target_backoff("peer"), 0u);  // expired, although still stored
  manager_->record_route_attempt(id, "peer", clock_.now() - 31s);
  manager_->detect_suspect_routes(clock_.now());
  EXPECT_EQ(manager_->target_backoff("peer"), 1u);
}

TEST_F(RouteHealthTest, BackOffTableIsBoundedByLiveEntries) {
  const CircuitId id = insert({"owner", "r1"});
  // One attempt for each of many targets on a single circuit lets one detection pass fill the
  // whole back-off table.
  for (std::size_t i = 0; i < health::MAX_TARGET_BACKOFFS; ++i) {
    manager_->record_route_attempt(id, "t" + std::to_string(i), clock_.now() - 31s);
  }
  EXPECT_EQ(manager_->detect_suspect_routes(clock_.now()).size(), health::MAX_TARGET_BACKOFFS);
  manager_->record_route_attempt(id, "late", clock_.now() - 31s);
  // The targets found by the first pass are not reported again, so a single result comes back.
  EXPECT_EQ(manager_->detect_suspect_routes(clock_.now()).size(), 1u);  // still suspect ...
  EXPECT_EQ(manager_->target_backoff("late"), 0u);                      // ... but not backed off
  clock_.advance(30s);  // the others expire and are purged to make room
  manager_->record_route_attempt(id, "late", clock_.now() - 31s);
  manager_->detect_suspect_routes(clock_.now());
  EXPECT_EQ(manager_->target_backoff("late"), 1u);
}

TEST_F(RouteHealthTest, SuspectRoutesMoveToARecentlyWorkingAlternative) {
  attach_peer();
  add_relay("y");
  // Both circuits end at "x", the relay "peer" is attached to, so either can carry its traffic.
  const CircuitId suspect = verified_circuit({"x"});
  const CircuitId alternative = verified_circuit({"y", "x"});
  const Instant t = clock_.now();
  manager_->record_route_attempt(suspect, "peer", t);
  // 3 s is the wait of an unmeasured route without strikes, and the deadline counts as reached at
  // exactly that moment.
  clock_.advance(3s);
  woken(manager_->route_health_changed());

  // No recent answer over the alternative: keep the route and re-verify.
  auto found = manager_->detect_suspect_routes(clock_.now());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].circuit_id, suspect);
  EXPECT_FALSE(found[0].excluded);
  EXPECT_TRUE(woken(manager_->route_health_changed()));
  EXPECT_EQ(health_of(suspect).requested_verification, RequestedVerification::Urgent);
  EXPECT_EQ(health_of(alternative).requested_verification, RequestedVerification::Urgent);
  EXPECT_TRUE(health_of(suspect).suspect_targets.contains("peer"));
  // The suspect pair is offered for a move onto the alternative although detection left the target
  // where it was.
  EXPECT_EQ(manager_->reroute_suspects_onto(alternative),
            (std::vector<std::pair<CircuitId, std::string>>{{suspect, "peer"}}));

  // With an answer over the alternative in the last 30 s the target moves off.
  manager_->record_route_acknowledgement(alternative, "peer", clock_.now(), clock_.now(), false);
  manager_->record_route_attempt(suspect, "peer", clock_.now());
  clock_.advance(6s);  // one strike doubles the wait
  found = manager_->detect_suspect_routes(clock_.now());
  ASSERT_EQ(found.size(), 1u);
  // The exclusion covers the pair of circuit and target and shows at once in the usability check,
  // with no further call between.
  EXPECT_TRUE(found[0].excluded);
  EXPECT_TRUE(health_of(suspect).exclusions.contains("peer"));
  EXPECT_FALSE(manager_->is_route_usable(suspect, "owner", "peer"));
}

TEST_F(RouteHealthTest, ASuspectRouteReverifiesItsTwoBestAlternatives) {
  // "peer" is attached to x, w and z; every circuit below can carry its traffic.
  attach_peer();
  for (const char* relay : {"a", "c", "d", "e", "w", "z"}) add_relay(relay);
  link("peer", "w");
  link("peer", "z");
  const CircuitId suspect = verified_circuit({"a", "x"});
  struct Alternative {
    std::vector<std::string> relays;
    std::optional<LatencyMicros> latency;
    bool reverified;
  };
  // Being apart from the suspect counts for more than speed: the first two are measured at 1,000
  // and 2,000 but share a relay with it, and the third is asked for at 50,000. With two places to
  // give, both circuits that share a relay are left out.
  const std::vector<Alternative> alternatives = {
      {{"a", "w"}, 1'000, false},        // through the suspect's first relay
      {{"c", "x"}, 2'000, false},        // shares its last relay
      {{"d", "z"}, 50'000, true},        // apart, measured
      {{"e", "w"}, std::nullopt, true},  // apart, unmeasured: first
  };
  std::vector<CircuitId> ids;
  for (const Alternative& alternative : alternatives) {
    ids.push_back(verified_circuit(alternative.relays));
    manager_->set_circuit_latency(ids.back(), alternative.latency);
  }
  manager_->record_route_attempt(suspect, "peer", clock_.now() - 31s);
  ASSERT_EQ(manager_->detect_suspect_routes(clock_.now()).size(), 1u);
  for (std::size_t i = 0; i < alternatives.size(); ++i) {
    auto requested = RequestedVerification::None;  // a circuit nobody asked about has no record
    manager_->inspect_health(ids[i], [&](const CircuitHealth& h) { requested = h.requested_verification; });
    EXPECT_EQ(requested, alternatives[i].reverified ? RequestedVerification::Urgent : RequestedVerification::None)
        << alternatives[i].relays[0];
  }
}

TEST_F(RouteHealthTest, OnePassWeighsEachSuspectAgainstWhatTheEarlierOnesLeft) {
  // Two recently working circuits to "peer" fall silent together: the first resolved moves
  // off to the second; the second then has no working alternative left and stays.
  attach_peer();
  add_relay("y");
  const std::vector<CircuitId> circuits{verified_circuit({"x"}), verified_circuit({"y", "x"})};
  const Instant asked = clock_.now();
  // The second attempt needs a later start than the first. With equal times it would fall under
  // the acknowledgement of the first one and never become suspect.
  clock_.advance(1ms);
  for (const CircuitId& id : circuits) {
    manager_->record_route_attempt(id, "peer", asked);
    // Gives both circuits a recent answer, so each counts as a working alternative for the other
    // when the pass begins.
    manager_->record_route_acknowledgement(id, "peer", asked, clock_.now(), false);
    manager_->record_route_attempt(id, "peer", clock_.now());
  }
  clock_.advance(3s);
  const auto found = manager_->detect_suspect_routes(clock_.now());
  ASSERT_EQ(found.size(), 2u);
  EXPECT_TRUE(found[0].excluded);
  EXPECT_FALSE(found[1].excluded);
  EXPECT_TRUE(health_of(found[0].circuit_id).exclusions.contains("peer"));
  // Being reported as suspect does not close a route. Only the exclusion does, and this circuit
  // was spared it.
  EXPECT_TRUE(manager_->is_route_usable(found[1].circuit_id, "owner", "peer"));
}

TEST_F(RouteHealthTest, NextDeadlineAndWakeUps) {
  const CircuitId id = verified_circuit({"r1"});
  const IdentitySet owners{"owner"};
  const IdentitySet relays{"r1"};
  const health::VerificationScope scope{owners, relays};
  // With no pending attempt, exclusion or request there is nothing to wait for.
  EXPECT_EQ(manager_->next_route_health_deadline(clock_.now(), scope), std::nullopt);

  woken(manager_->route_deadline_changed());
  const Instant t = clock_.now();
  manager_->record_route_attempt(id, "peer", t);
  EXPECT_TRUE(woken(manager_->route_deadline_changed()));  // nothing armed yet
  EXPECT_EQ(manager_->next_route_health_deadline(t, scope), t + 3s);
  // Tells the manager which deadline the waiting side already knows, so that only an attempt with
  // an earlier one needs to wake it.
  manager_->arm_route_health_deadline(t + 3s);
  manager_->record_route_attempt(id, "other", t + 1s);  // later than the armed deadline
  EXPECT_FALSE(woken(manager_->route_deadline_changed()));
  // The attempt on "third" is due at t + 4s. That is before the newly armed t + 10s, so this time
  // a wake-up is needed.
  manager_->arm_route_health_deadline(t + 10s);
  manager_->record_route_attempt(id, "third", t + 1s);
  EXPECT_TRUE(woken(manager_->route_deadline_changed()));

  // A verification request counts only within the scope and while no run is in flight.
  manager_->request_verification_with(id, VerificationUrgency::Routine);
  // A requested verification is due at once and comes before the attempt deadline of t + 3s.
  EXPECT_EQ(manager_->next_route_health_deadline(t, scope), t);
  const IdentitySet no_relays;
  // Without the first relay in the scope the request drops out, and the deadline of the oldest
  // attempt is left. The same happens below when the circuit is marked as being verified.
  EXPECT_EQ(manager_->next_route_health_deadline(t, health::VerificationScope{owners, no_relays}), t + 3s);
  manager_->verifying_circuits().insert(id, true);
  EXPECT_EQ(manager_->next_route_health_deadline(t, scope), t + 3s);
  // The attempt to "peer" began at t, before the given time, so its target is not among the active
  // ones.
  EXPECT_EQ(manager_->active_terminals(t + 1s), (IdentitySet{"other", "third"}));
}

TEST_F(RouteHealthTest, VerificationRequests) {
  const CircuitId id = insert({"owner", "r1"});
  EXPECT_FALSE(manager_->request_verification_with(CircuitId::generate(), VerificationUrgency::Urgent));
  // The result tells whether the request changed anything. Routine can be raised to urgent, but
  // asking again at the same level returns false.
  EXPECT_TRUE(manager_->request_verification_with(id, VerificationUrgency::Routine));
  EXPECT_FALSE(manager_->request_verification_with(id, VerificationUrgency::Routine));
  EXPECT_TRUE(manager_->request_verification_with(id, VerificationUrgency::Urgent));
  EXPECT_FALSE(manager_->request_verification_with(id, VerificationUrgency::Urgent));
  // A verification handed out holds further requests for its time-out.
  manager_->health_entry(id, [&](CircuitHealth& h) {
    h.requested_verification = RequestedVerification::None;
    h.last_scheduled_at = clock_.now();
    h.verification_interval = 8s;
  });
  EXPECT_FALSE(manager_->request_verification_with(id, VerificationUrgency::Urgent));
  // The hold ends exactly when the 8 s have passed, and from then on a request is accepted again.
  clock_.advance(8s);
  EXPECT_TRUE(manager_->request_verification_with(id, VerificationUrgency::Urgent));
}

TEST_F(RouteHealthTest, QuarantinesLastTwoFourEightSeconds) {
  const CircuitId id = insert({"owner", "r1"});
  manager_->record_route_attempt(id, "peer", clock_.now());
  // Plants the state that a quarantine has to clear: an exclusion, a suspect target and
  // inconclusive probes, next to the pending attempt above.
  manager_->health_entry(id, [](CircuitHealth& h) {
    h.exclusions.emplace("peer", health::TargetExclusion{});
    h.suspect_targets.insert("peer");
    h.inconclusive_probes = 2;
  });
  // The length doubles from 2 s and stops at 8 s, while the count goes on to four.
  for (const Duration expected : {2s, 4s, 8s, 8s}) {
    ASSERT_TRUE(manager_->quarantine_circuit(id, clock_.now(), "r1"));
    const CircuitHealth record = health_of(id);
    EXPECT_EQ(*record.quarantined_until - clock_.now(), expected);
    EXPECT_EQ(record.quarantined_at, clock_.now());
    // After 1 s the earlier quarantine is still running. A new one is accepted all the same, and
    // its end is measured from the new start.
    clock_.advance(1s);
  }
  const CircuitHealth record = health_of(id);
  EXPECT_EQ(record.quarantine_count, 4u);
  EXPECT_TRUE(record.exclusions.empty());
  EXPECT_TRUE(record.suspect_targets.empty());
  EXPECT_TRUE(record.routes.at("peer").pending.empty());
  EXPECT_EQ(record.inconclusive_probes, 0u);
  // The relay named in the call is remembered as failed; the state planted above is gone.
  EXPECT_TRUE(record.failed_relays.contains("r1"));
}

TEST_F(RouteHealthTest, InconclusiveProbesBackOffUntilASuspectTargetQuarantines) {
  const CircuitId quiet = insert({"owner", "r1"});
  for (const Duration gap : {16s, 32s, 64s, 128s, 128s}) {  // the 8 s time-out x 2, 4, 8, 16, 16
    manager_->record_inconclusive_probe(quiet);
    const CircuitHealth record = health_of(quiet);
    EXPECT_EQ(record.probe_backoff, gap);
    EXPECT_EQ(record.last_probe_at, clock_.now());
    EXPECT_EQ(record.requested_verification, RequestedVerification::Urgent);
    // With no suspect target, even five inconclusive probes in a row only widen the gap.
    EXPECT_FALSE(record.quarantined());
  }

  const CircuitId suspect = insert({"owner", "r2"});
  manager_->health_entry(suspect, [](CircuitHealth& h) {
    h.suspect_targets.insert("peer");
    h.rtt = health::RttEstimate{100ms, 10ms};  // measured: the gap is at least 1 s
  });
  manager_->record_inconclusive_probe(suspect);
  // The estimate gives 150 ms, which is raised to the 1 s floor and doubled for the first
  // inconclusive probe.
  EXPECT_EQ(health_of(suspect).probe_backoff, 2s);
  manager_->record_inconclusive_probe(suspect);
  // Clears the notifier after the second probe, so the wake-up checked below can only come from
  // the third, which quarantines the circuit.
  woken(manager_->reroute_applied());
  manager_->record_inconclusive_probe(suspect);
  EXPECT_TRUE(health_of(suspect).quarantined());
  EXPECT_TRUE(woken(manager_->reroute_applied()));
}

TEST_F(RouteHealthTest, PathProbeFailuresCountOnlyAfterAVerificationSinceTheirStart) {
  const CircuitId id = insert({"owner", "r1"});
  const Instant started = clock_.now();
  // With no verification on record the failure proves little about this circuit, so it is counted
  // as an inconclusive probe.
  manager_->record_path_probe_failure(id, started);  // no verification since start-up
  EXPECT_EQ(health_of(id).inconclusive_probes, 1u);
  EXPECT_FALSE(health_of(id).quarantined());

  manager_->record_path_probe_epoch(started - 1s);  // verified before the probe began
  manager_->record_path_probe_failure(id, started);
  EXPECT_EQ(health_of(id).inconclusive_probes, 2u);
  // A verification at the very start of the probe is enough. The next failure quarantines the
  // circuit, though it has no suspect target and inconclusive probes alone would not.
  manager_->record_path_probe_epoch(started);  // verified at or after its start
  manager_->record_path_probe_failure(id, started);
  EXPECT_TRUE(health_of(id).quarantined());
}

TEST_F(RouteHealthTest, UnreachableNextHopKeepsAnOwnersLastRoute) {
  // Both circuits contain the hop from "r" to "n", one as its last and one with "z" behind it, so
  // one report concerns both.
  const CircuitId adjacent = verified_circuit({"r", "n"});
  const CircuitId longer = verified_circuit({"r", "n", "z"});
  // The owner's only verified circuits are the adjacent ones: they stay usable.
  EXPECT_EQ(manager_->report_unreachable_next_hop("r", "n"), 0u);
  EXPECT_EQ(health_of(adjacent).requested_verification, RequestedVerification::Urgent);
  EXPECT_EQ(health_of(longer).requested_verification, RequestedVerification::Urgent);
  EXPECT_FALSE(health_of(adjacent).quarantined());

  // Another owner's verified circuit is no alternative for this owner.
  verified_circuit({"s"}, "someone-else");
  // A repeated report for the same pair is ignored for 5 s. Without this step the 0 below would
  // say nothing about the other owner's circuit.
  clock_.advance(5s);
  EXPECT_EQ(manager_->report_unreachable_next_hop("r", "n"), 0u);

  verified_circuit({"s"});
  EXPECT_EQ(manager_->report_unreachable_next_hop("r", "n"), 0u);  // the same report within 5 s
  clock_.advance(5s);
  // The owner now has a verified circuit that avoids the hop, so both affected circuits can be
  // quarantined, and "n" is noted as the failed relay.
  EXPECT_EQ(manager_->report_unreachable_next_hop("r", "n"), 2u);
  EXPECT_TRUE(health_of(adjacent).failed_relays.contains("n"));
  // The second argument leaves out circuits that reach "n" through that relay. Both failures came
  // by way of "r", so naming "r" leaves none to report.
  EXPECT_TRUE(manager_->circuits_routed_through_have_relay_failures("n", "other-relay"));
  EXPECT_FALSE(manager_->circuits_routed_through_have_relay_failures("n", "r"));  // via r is excluded
}

TEST_F(RouteHealthTest, DepartedRelaysQuarantineOnlyCircuitsThroughThemLater) {
  const CircuitId first = insert({"owner", "gone", "r1"});
  const CircuitId through = insert({"owner", "r1", "gone"});
  const CircuitId via_other = insert({"owner", "r2", "gone"});
  // Only the circuit that reaches "gone" through "r1" is hit. The one through "r2" has not even
  // been given a health record.
  EXPECT_EQ(manager_->quarantine_circuits_routed_through("gone", "r1"), 1u);
  EXPECT_TRUE(health_of(through).quarantined());
  EXPECT_FALSE(manager_->inspect_health(via_other, [](const CircuitHealth&) {}));
  // With no relay named, both circuits that have "gone" behind another relay count, the already
  // quarantined one included. The circuit that has it as first relay is left alone.
  EXPECT_EQ(manager_->quarantine_circuits_routed_through("gone", std::nullopt), 2u);
  EXPECT_FALSE(manager_->inspect_health(first, [](const CircuitHealth&) {}));
}

TEST_F(RouteHealthTest, LiveTrafficNeedsHopSessionsAndARecentAnswer) {
  const CircuitId id = verified_circuit({"r1"});
  manager_->record_route_acknowledgement(id, "peer", clock_.now(), clock_.now(), false);
  // A recent answer is not enough by itself: the circuit has no active hop sessions yet.
  EXPECT_FALSE(manager_->circuit_carries_live_traffic(id, clock_.now()));
  auto set = std::make_shared<session_route::ActiveHopSessionSet>();
  // The session set carries the path of the circuit it is activated for, read back from the pool
  // so that the two agree.
  set->path = *manager_->get_circuit(id);
  manager_->activate_hop_sessions(id, set);
  // An answer counts as recent for up to 30 s, the limit included. The time is passed in, so the
  // clock does not have to move.
  EXPECT_TRUE(manager_->circuit_carries_live_traffic(id, clock_.now() + 30s));
  EXPECT_FALSE(manager_->circuit_carries_live_traffic(id, clock_.now() + 31s));
}

}  // namespace
}  // namespace relay_lib::circuit
