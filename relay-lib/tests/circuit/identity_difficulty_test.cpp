/*
 * Exercises RelayDifficulties, a table that keeps one price per relay and identity plus one
 * fallback price per relay. An adopted assignment is ordered by connection view first and
 * generation second, then stored for the identity, and the relay's fallback is updated from it.
 * Fallback prices reach the circuits' side through a callback, which Fixture records in a map. The
 * tests read the quality generation before and after a step, because it should move when an
 * effective price changes and stay still otherwise. Steps within a test share one table, so their
 * order matters.
 */
#include "relay_lib/circuit/identity_difficulty.hpp"

#include <gtest/gtest.h>

#include <map>

namespace relay_lib::circuit::identity_difficulty {
namespace {

using pow::Difficulty;
using pow::MINIMUM_EXPRESS_DIFFICULTY;
using Kind = AssignmentRejection::Kind;

// Changes n_bits alone and checks no range, so it can also build invalid prices such as
// express(33).
Difficulty express(std::uint8_t n_bits) {
  Difficulty d = MINIMUM_EXPRESS_DIFFICULTY;
  d.n_bits = n_bits;
  return d;
}

// Generation is the field the ordering tests vary. The defaults, express(8) and a quantum of
// 16384, form an assignment the table accepts.
bandwidth::BandwidthAssignment assignment(std::uint64_t generation, const Difficulty& difficulty = express(8),
                                          std::uint32_t quantum = 16'384) {
  bandwidth::BandwidthAssignment a;
  a.difficulty = difficulty;
  a.assigned_total_bytes_per_second = a.assigned_upload_bytes_per_second = a.assigned_download_bytes_per_second = 1000;
  a.generation = generation;
  a.valid_for_milliseconds = 30'000;
  a.work_quantum_bytes = quantum;
  return a;
}

bandwidth::BandwidthAssignment out_of_bounds(std::uint64_t generation) {
  // The first two fields times the default quantum give the work: 10000 * 32768 * 16384 =
  // 5368709120000, twice the accepted maximum of 2684354560000.
  Difficulty too_much{10'000, 32'768, 4, 14, 32, 9, 0, pow::PowMode::Normal};
  return assignment(generation, too_much);
}

// Turning the result into text lets one comparison cover success as well as the exact wording of a
// rejection.
std::string outcome(const std::expected<void, AssignmentRejection>& result) {
  return result ? "ok" : to_string(result.error());
}

// The component with the circuit pool's side recorded: relay -> difficulty of its circuits.
struct Fixture {
  std::map<std::string, Difficulty> first_hops;
  // The callback captures this, so a copied or moved Fixture would still write to the original's
  // map. Declaring first_hops before table also keeps the map alive for as long as the table can
  // call back.
  RelayDifficulties table{10, [this](std::string_view relay, const Difficulty& d) { first_hops[std::string(relay)] = d; }};
};

TEST(IdentityDifficulty, AdoptSupersedeAndStale) {
  Fixture f;
  auto& t = f.table;
  ASSERT_EQ(outcome(t.adopt_bandwidth_assignment("relay", "me", 2, assignment(5, express(10)))), "ok");
  EXPECT_EQ(t.identity_difficulty("relay", "me"), (IdentityDifficulty{5, 2, 16'384, express(10)}));
  EXPECT_EQ(t.relay_fallback("relay"), (RelayDifficultyPolicy{16'384, express(10)}));
  EXPECT_EQ(f.first_hops["relay"], express(10));
  // Baseline after the first adoption. The refusals and the same-price adoption below must leave
  // it untouched.
  const auto generation = t.quality_generation();

  struct Case {
    std::uint64_t view;
    bandwidth::BandwidthAssignment assignment;
    std::string expected;
  };
  // The adopted entry is (view 2, generation 5). Generations 3 and 4 lose within the same view,
  // while generation 9 loses because view 1 is older, however high its generation.
  const std::vector<Case> refused = {
      {2, assignment(3, express(12)), "assignment generation 3 precedes adopted generation 5"},
      // Stale is decided before the bounds are looked at.
      {2, out_of_bounds(4), "assignment generation 4 precedes adopted generation 5"},
      {1, assignment(9, express(12)), "assignment belongs to a connection superseded by a newer one"},
  };
  for (const auto& c : refused) EXPECT_EQ(outcome(t.adopt_bandwidth_assignment("relay", "me", c.view, c.assignment)), c.expected);
  EXPECT_EQ(t.identity_difficulty("relay", "me"), (IdentityDifficulty{5, 2, 16'384, express(10)}));
  EXPECT_EQ(t.quality_generation(), generation);

  // Out of bounds from an older view: refused as such, and the newer view's entry stays.
  auto older = t.adopt_bandwidth_assignment("relay", "me", 1, out_of_bounds(9));
  // With an acceptable price, view 1 was refused as superseded; here the bounds error wins, so
  // bounds are examined before the view's age is reported.
  EXPECT_EQ(outcome(older), "assignment is outside the authenticated bounds; this identity's policy was revoked: "
                            "bandwidth assignment work 5368709120000 exceeds the maximum scaled work 2684354560000");
  EXPECT_EQ(older.error().kind, Kind::OutOfBounds);
  EXPECT_TRUE(t.identity_difficulty("relay", "me"));

  // Same generation again with the same price: stored, but nothing changed.
  ASSERT_EQ(outcome(t.adopt_bandwidth_assignment("relay", "me", 2, assignment(6, express(10)))), "ok");
  // The stored generation advances from 5 to 6 although the quality generation does not: the first
  // orders assignments, the second signals price changes.
  EXPECT_EQ(t.identity_difficulty("relay", "me")->generation, 6u);
  EXPECT_EQ(t.quality_generation(), generation);

  // A newer view may come with any generation.
  ASSERT_EQ(outcome(t.adopt_bandwidth_assignment("relay", "me", 3, assignment(1, express(11)))), "ok");
  EXPECT_EQ(t.identity_difficulty("relay", "me"), (IdentityDifficulty{1, 3, 16'384, express(11)}));
  EXPECT_GT(t.quality_generation(), generation);
}

TEST(IdentityDifficulty, OutOfBoundsRevokesAndRecomputesTheFallback) {
  Fixture f;
  auto& t = f.table;
  // The quanta 100, 200 and 300 differ so that a fallback shows whose entry it came from. The
  // (view, generation) pairs are a (1, 1), b (4, 1) and c (4, 7), which makes c the source at
  // first.
  ASSERT_TRUE(t.adopt_bandwidth_assignment("relay", "a", 1, assignment(1, express(9), 100)));
  ASSERT_TRUE(t.adopt_bandwidth_assignment("relay", "b", 4, assignment(1, express(12), 200)));
  ASSERT_TRUE(t.adopt_bandwidth_assignment("relay", "c", 4, assignment(7, express(14), 300)));
  EXPECT_EQ(t.relay_fallback("relay"), (RelayDifficultyPolicy{300, express(14)}));

  // Generation 8 follows c's 7 on the same view, so the assignment is not stale and reaches the
  // bounds check, which drops c's entry as well as refusing the new one.
  auto refused = t.adopt_bandwidth_assignment("relay", "c", 4, out_of_bounds(8));
  EXPECT_EQ(refused.error().kind, Kind::OutOfBounds);
  EXPECT_FALSE(t.identity_difficulty("relay", "c"));
  // The greatest remaining (view, generation) is b's (4, 1).
  EXPECT_EQ(t.relay_fallback("relay"), (RelayDifficultyPolicy{200, express(12)}));
  EXPECT_EQ(f.first_hops["relay"], express(12));
  // An identity's own entry beats the fallback, so a keeps 100. Having lost its entry, c now gets
  // the fallback of 200, and a relay with no prices gives no policy at all.
  EXPECT_EQ(t.first_hop_policy("relay", "a"), (RelayDifficultyPolicy{100, express(9)}));
  EXPECT_EQ(t.first_hop_policy("relay", "c"), (RelayDifficultyPolicy{200, express(12)}));
  EXPECT_FALSE(t.first_hop_policy("other relay", "a"));
}

TEST(IdentityDifficulty, DefaultDifficulty) {
  Fixture f;
  auto& t = f.table;
  ASSERT_TRUE(t.adopt_bandwidth_assignment("relay", "me", 2, assignment(5)));
  // A default counts as generation 0, so on view 2 it is older than the stored generation 5. It
  // takes a newer view, as in the adoption at view 3 below, to replace a priced assignment.
  EXPECT_EQ(outcome(t.adopt_default_relay_difficulty("relay", "me", 2)),
            "assignment generation 0 precedes adopted generation 5");
  EXPECT_EQ(outcome(t.adopt_default_relay_difficulty("relay", "me", 1)),
            "assignment belongs to a connection superseded by a newer one");
  const auto before = t.quality_generation();
  ASSERT_EQ(outcome(t.adopt_default_relay_difficulty("relay", "me", 3)), "ok");
  EXPECT_EQ(t.identity_difficulty("relay", "me"), (IdentityDifficulty{0, 3, DEFAULT_WORK_QUANTUM, MINIMUM_EXPRESS_DIFFICULTY}));
  EXPECT_EQ(t.relay_fallback("relay"), RelayDifficultyPolicy{});
  EXPECT_GT(t.quality_generation(), before);
  // A default after a default on the same view is fine.
  EXPECT_EQ(outcome(t.adopt_default_relay_difficulty("relay", "me", 3)), "ok");

  // An identity's own price falling back to the default moves the quality generation even
  // when the relay's fallback already is the default.
  ASSERT_TRUE(t.adopt_bandwidth_assignment("relay", "other", 1, assignment(4)));
  // View 4 is the greatest for this relay, so its default is the fallback by the time the baseline
  // is read.
  ASSERT_TRUE(t.adopt_default_relay_difficulty("relay", "me", 4));
  const auto fallback_already_default = t.quality_generation();
  ASSERT_TRUE(t.adopt_default_relay_difficulty("relay", "other", 2));
  EXPECT_EQ(t.first_hop_policy("relay", "other"), RelayDifficultyPolicy{});
  // Exactly one step: the entry for "other" changes price, and the unchanged fallback adds
  // nothing.
  EXPECT_EQ(t.quality_generation(), fallback_already_default + 1);
}

TEST(IdentityDifficulty, Revoke) {
  Fixture f;
  auto& t = f.table;
  // Revoking at an unknown relay succeeds, whereas at a known relay an identity without an entry
  // gives false, as "someone else" shows below.
  EXPECT_TRUE(t.revoke_identity_relay_difficulty("unknown relay", "me", 1));
  ASSERT_TRUE(t.adopt_bandwidth_assignment("relay", "me", 2, assignment(5)));
  const auto before = t.quality_generation();
  // View 1 is older than the entry's view 2, so a late revocation from a previous connection
  // cannot remove the newer price.
  EXPECT_FALSE(t.revoke_identity_relay_difficulty("relay", "me", 1));
  EXPECT_FALSE(t.revoke_identity_relay_difficulty("relay", "someone else", 2));
  EXPECT_TRUE(t.identity_difficulty("relay", "me"));
  EXPECT_EQ(t.quality_generation(), before);

  EXPECT_TRUE(t.revoke_identity_relay_difficulty("relay", "me", 2));
  EXPECT_FALSE(t.identity_difficulty("relay", "me"));
  // No other identity holds a price here, so there is nothing to recompute the fallback from and
  // it disappears.
  EXPECT_FALSE(t.relay_fallback("relay"));
  EXPECT_EQ(t.quality_generation(), before + 2);  // the identity's entry, then the fallback
}

TEST(IdentityDifficulty, Capacities) {
  Fixture f;
  auto& t = f.table;
  // Fills the relay's 64 identity slots, id0 to id63. The next new identity is refused whether it
  // brings a price or a default.
  for (int i = 0; i < 64; ++i)
    ASSERT_TRUE(t.adopt_bandwidth_assignment("relay", "id" + std::to_string(i), 1, assignment(1)));
  EXPECT_EQ(outcome(t.adopt_bandwidth_assignment("relay", "id64", 1, assignment(1))),
            "assignment could not be installed: per-identity difficulty capacity for this relay is exhausted");
  EXPECT_EQ(outcome(t.adopt_default_relay_difficulty("relay", "id64", 1)),
            "assignment could not be installed: per-identity difficulty capacity for this relay is exhausted");
  // Updating id3 needs no new slot, so a full table still accepts it.
  EXPECT_TRUE(t.adopt_bandwidth_assignment("relay", "id3", 1, assignment(2)));

  // max_circuits 10: ten relays keep a fallback, an eleventh does not; the identity entry stays.
  for (int i = 1; i < 10; ++i) ASSERT_TRUE(t.observe_relay_difficulty("relay" + std::to_string(i), express(3), 10));
  EXPECT_EQ(to_string(t.observe_relay_difficulty("relay10", express(3), 10).error()),
            "relay difficulty policy capacity is exhausted");
  const auto before_refused_fallback = t.quality_generation();
  // This error does not mean that nothing happened: the identity's entry is stored before the
  // fallback is refused, so callers must not assume the table is unchanged.
  EXPECT_EQ(outcome(t.adopt_bandwidth_assignment("relay10", "me", 1, assignment(1))),
            "assignment could not be installed: relay difficulty policy capacity is exhausted");
  // The identity's own entry stays, and its first-hop price moved.
  EXPECT_TRUE(t.identity_difficulty("relay10", "me"));
  EXPECT_EQ(t.first_hop_policy("relay10", "me"), (RelayDifficultyPolicy{16'384, express(8)}));
  // One step for the identity's entry; no fallback was stored to add a second.
  EXPECT_EQ(t.quality_generation(), before_refused_fallback + 1);
  // relay4 already has a fallback, so a new price for it fits even at the limit.
  EXPECT_TRUE(t.observe_relay_difficulty("relay4", express(5), 10));

  // A limit of 0 acts as 1: the first relay is stored and the second is refused.
  RelayDifficulties zero(0);
  EXPECT_TRUE(zero.observe_relay_difficulty("a", express(3), 10));
  EXPECT_FALSE(zero.observe_relay_difficulty("b", express(3), 10));
}

TEST(IdentityDifficulty, ObserveChecksAndCountsChanges) {
  Fixture f;
  auto& t = f.table;
  EXPECT_EQ(to_string(t.observe_relay_difficulty("relay", express(33), 10).error()),
            "difficulty n_bits is outside the supported range");
  EXPECT_EQ(to_string(t.observe_relay_difficulty("relay", express(3), 0).error()),
            "relay difficulty work quantum must be greater than zero");
  // Both refusals happen before anything is counted, so the counter still has its starting value.
  EXPECT_EQ(t.quality_generation(), 0u);
  ASSERT_TRUE(t.observe_relay_difficulty("relay", express(3), 10));
  EXPECT_EQ(t.quality_generation(), 1u);
  ASSERT_TRUE(t.observe_relay_difficulty("relay", express(3), 10));
  EXPECT_EQ(t.quality_generation(), 1u);
  // The counter goes 1, 1, 2, 3: a repeat adds nothing, a quantum of 11 instead of 10 adds one,
  // and a changed compression level adds one. Comparing n_bits alone would miss the last two
  // changes.
  ASSERT_TRUE(t.observe_relay_difficulty("relay", express(3), 11));
  Difficulty other_compression = express(3);
  other_compression.compression_level = 1;
  ASSERT_TRUE(t.observe_relay_difficulty("relay", other_compression, 11));
  EXPECT_EQ(t.quality_generation(), 3u);
  EXPECT_EQ(f.first_hops["relay"], other_compression);
}

}  // namespace
}  // namespace relay_lib::circuit::identity_difficulty
