/*
 * Checks the arithmetic of the health records by themselves, with no circuit pool: round-trip
 * estimates, suspicion and verification deadlines, exclusion trials and the limits on stored
 * routes and strikes. Records are filled in by hand and times are passed in relative to T0, so no
 * clock has to advance. The values build on each other: a round-trip estimate sets how long an
 * attempt may wait, and the trial time of an exclusion sets when its circuit is due for
 * verification.
 */
#include "relay_lib/circuit/health.hpp"

#include <gtest/gtest.h>

namespace relay_lib::circuit::health {
namespace {

using namespace std::chrono_literals;

const Instant T0 = Instant(1000s);

TEST(RttEstimate, ObserveAndRetransmissionTimeout) {
  RttEstimate steady = RttEstimate::from_first_sample(80ms);
  // The first sample becomes the smoothed value, and half of it the variance.
  EXPECT_EQ(steady, (RttEstimate{80ms, 40ms}));
  steady.observe(80ms);
  EXPECT_EQ(steady, (RttEstimate{80ms, 30ms}));  // no deviation: variance to three quarters

  RttEstimate moved{100ms, 20ms};
  // The variance becomes 3/4 of 20 ms plus 1/4 of 80 ms, which is 35 ms, and the smoothed value
  // 7/8 of 100 ms plus 1/8 of 180 ms, which is 110 ms. Moving the smoothed value first would
  // shrink the deviation to 70 ms and give a different variance.
  moved.observe(180ms);  // deviation 80 ms, updated first
  EXPECT_EQ(moved, (RttEstimate{110ms, 35ms}));

  EXPECT_EQ((RttEstimate{100ms, 10ms}).retransmission_timeout(), 1s);  // 150 ms, raised to the floor
  EXPECT_EQ((RttEstimate{2s, 0ms}).retransmission_timeout(), 3s);       // 3/2 of smoothed
  EXPECT_EQ((RttEstimate{2s, 500ms}).retransmission_timeout(), 4s);     // smoothed + 4 variance
  // 3/2 of 40 s would be 60 s; the ceiling of 30 s applies.
  EXPECT_EQ((RttEstimate{40s, 0ms}).retransmission_timeout(), 30s);
}

TEST(RouteHealth, SuspicionDeadlines) {
  RouteHealth route;
  EXPECT_EQ(route.suspicion_deadline(0), std::nullopt);
  // The later attempt is stored first on purpose: the deadline has to come from the earliest start
  // time, not from the order of insertion.
  route.pending[T0 + 5s] = 1;
  route.pending[T0] = 2;
  struct Case {
    std::uint32_t strikes;
    Duration wait;
  };
  // An unmeasured route waits 3 s, doubled for each strike: three strikes give 24 s, and four
  // would give 48 s but stop at 30 s.
  for (const Case& c : {Case{0, 3s}, Case{1, 6s}, Case{3, 24s}, Case{4, 30s}, Case{9, 30s}}) {
    EXPECT_EQ(route.suspicion_deadline(c.strikes), T0 + c.wait) << c.strikes;
  }
  route.rtt = RttEstimate{2s, 0ms};  // a measured route waits its time-out
  // The estimate gives a time-out of 3 s, and the one strike doubles it.
  EXPECT_EQ(route.suspicion_deadline(1), T0 + 6s);
  route.acknowledged_through = T0;  // the oldest attempts no longer count
  EXPECT_EQ(route.suspicion_deadline(0), T0 + 5s + 3s);
  route.acknowledged_through = T0 + 5s;
  EXPECT_EQ(route.suspicion_deadline(0), std::nullopt);

  route.settle_attempt(T0);
  EXPECT_EQ(route.pending.at(T0), 1u);
  // Two attempts share the start time T0, so the first settlement only lowers the count and the
  // second one removes the entry.
  route.settle_attempt(T0);
  EXPECT_FALSE(route.pending.contains(T0));
  route.settle_attempt(T0);  // nothing left to settle
}

TEST(TargetExclusion, TrialDoublesUpTo128Seconds) {
  for (const auto& [strikes, trial] : std::vector<std::pair<std::uint32_t, Duration>>{
           {0, 8s}, {1, 16s}, {2, 32s}, {3, 64s}, {4, 128s}, {7, 128s}}) {
    EXPECT_EQ((TargetExclusion{T0, strikes}).trial_at(), T0 + trial) << strikes;
  }
}

TEST(CircuitHealth, VerificationDeadline) {
  CircuitHealth record;
  EXPECT_EQ(record.verification_deadline(T0), std::nullopt);
  record.exclusions.emplace("a", TargetExclusion{T0, 1});  // trial at +16 s
  record.exclusions.emplace("b", TargetExclusion{T0, 0});  // trial at +8 s
  // The earliest trial decides. Once it has passed, the deadline is the time asked about and not a
  // moment in the past.
  EXPECT_EQ(record.verification_deadline(T0), T0 + 8s);
  EXPECT_EQ(record.verification_deadline(T0 + 10s), T0 + 10s);
  record.last_probe_at = T0;
  record.probe_backoff = 12s;
  EXPECT_EQ(record.verification_deadline(T0), T0 + 12s);  // the probe gap comes first
  // A requested verification would be due at once, but the 12 s probe gap still holds it back.
  record.requested_verification = RequestedVerification::Routine;
  EXPECT_EQ(record.verification_deadline(T0), T0 + 12s);
  EXPECT_EQ(record.verification_deadline(T0 + 20s), T0 + 20s);
  // 10 s plus the interval of 8 s gives T0 + 18s, later than the end of the probe gap. Of the
  // several holds on a circuit the latest one wins, as the quarantine shows next.
  record.last_scheduled_at = T0 + 10s;  // a handed-out verification holds the circuit too
  record.verification_interval = 8s;
  EXPECT_EQ(record.verification_deadline(T0), T0 + 18s);
  record.quarantined_until = T0 + 30s;
  EXPECT_EQ(record.verification_deadline(T0), T0 + 30s);
}

TEST(CircuitHealth, TrialReleaseRemembersStrikesWithinItsBound) {
  CircuitHealth record;
  // Three strikes put the trial at 8 s x 8 = 64 s, exactly the release time used below. The other
  // exclusion has its trial at T0 + 68s and must stay.
  record.exclusions.emplace("due", TargetExclusion{T0, 3});
  record.exclusions.emplace("later", TargetExclusion{T0 + 60s, 0});
  record.release_trial_exclusions(T0 + 64s);
  EXPECT_FALSE(record.exclusions.contains("due"));
  EXPECT_TRUE(record.exclusions.contains("later"));
  EXPECT_EQ(record.exclusion_strikes.at("due"), 3u);

  // Fills the strike table to its limit; "due" is already one of the entries, so it takes part in
  // the overwrite case below.
  for (std::size_t i = 0; record.exclusion_strikes.size() < MAX_REMEMBERED_STRIKES; ++i) {
    record.exclusion_strikes.emplace("t" + std::to_string(i), 0);
  }
  record.exclusions.emplace("new", TargetExclusion{T0, 1});
  record.exclusions.emplace("due", TargetExclusion{T0, 4});
  record.release_trial_exclusions(T0 + 1000s);
  EXPECT_FALSE(record.exclusion_strikes.contains("new"));  // full: a new target's strikes are dropped
  EXPECT_EQ(record.exclusion_strikes.at("due"), 4u);       // a known one is still overwritten
  EXPECT_TRUE(record.exclusions.empty());
}

TEST(CircuitHealth, RouteTableEvictsTheLongestIdleRoute) {
  CircuitHealth record;
  for (std::size_t i = 0; i < MAX_ROUTES_PER_CIRCUIT; ++i) {
    RouteHealth& route = record.route_for("t" + std::to_string(i));
    route.last_acknowledged_at = T0 + std::chrono::seconds(i);
    route.pending[T0] = 1;  // busy
  }
  record.route_for("extra");  // every route busy: nothing evicted
  EXPECT_EQ(record.routes.size(), MAX_ROUTES_PER_CIRCUIT + 1);
  record.routes.at("t7").pending.clear();
  record.routes.at("t9").pending.clear();
  // Keeps "extra" out of the choice. It has never been acknowledged, so as an idle route it could
  // be evicted in place of "t7".
  record.routes.at("extra").pending[T0] = 1;
  record.route_for("another");
  EXPECT_FALSE(record.routes.contains("t7"));  // the idle route acknowledged longest ago
  EXPECT_TRUE(record.routes.contains("t9"));
}

TEST(VerificationScope, CoversOwnerAndFirstRelay) {
  const IdentitySet owners{"o"};
  const IdentitySet relays{"r"};
  const IdentitySet none;
  const VerificationScope scope{owners, relays};
  using dht::routing::Node;
  const std::vector<Node> path{Node::create("o", "", 0, 0), Node::create("r", "", 0, 1)};
  // Both ends must match: the first node has to be among the owners and the second among the
  // relays. A path with only the owner has no relay to match and is not covered.
  EXPECT_TRUE(scope.covers(path));
  EXPECT_FALSE(scope.covers({path[0]}));
  EXPECT_FALSE((VerificationScope{owners, none}).covers(path));
  EXPECT_FALSE((VerificationScope{none, relays}).covers(path));
}

}  // namespace
}  // namespace relay_lib::circuit::health
