/*
 * Drives RouteAttemptLedger against the circuit pool manager and checks it from two sides: what
 * the ledger returns, and how many attempts the circuit's health record still holds as pending.
 * The fixture puts one verified circuit from "owner" through "r1" in the pool; the tests begin
 * attempts on it and then settle them by acknowledgement, release or expiry. Where the pending
 * count is checked it follows the ledger: an accepted attempt raises it, and replacing, answering
 * or releasing that attempt takes it back.
 */
#include "relay_lib/circuit/attempt_ledger.hpp"

#include <gtest/gtest.h>

#include "pool_fixture.hpp"

namespace relay_lib::circuit::attempt_ledger {
namespace {

using namespace std::chrono_literals;

class AttemptLedger : public testing::PoolFixture {
 protected:
  AttemptLedger() : circuit_(insert({"owner", "r1"})) { verify(circuit_); }

  RouteAttempt<> attempt(Instant started, std::string target = "peer") {
    return RouteAttempt<>{circuit_, "owner", std::move(target), {}, started, true};
  }
  // The health record maps a start time to the number of attempts begun at that time, so the
  // values are summed instead of counting entries. With no route to the target the result stays 0.
  std::size_t pending(std::string_view target) {
    std::size_t count = 0;
    manager_->inspect_health(circuit_, [&](const health::CircuitHealth& h) {
      if (auto route = h.routes.find(target); route != h.routes.end()) {
        for (const auto& [at, n] : route->second.pending) count += n;
      }
    });
    return count;
  }

  CircuitId circuit_;
};

TEST_F(AttemptLedger, CapacityRefusesOnlyNewKeys) {
  RouteAttemptLedger<std::string> ledger(manager_, 1, 30s);
  const Instant t = clock_.now();
  ASSERT_TRUE(ledger.begin("a", attempt(t)));
  EXPECT_EQ(pending("peer"), 1u);
  ASSERT_TRUE(ledger.begin("a", attempt(t + 1s)));  // replaces and releases the first
  EXPECT_EQ(pending("peer"), 1u);
  // Key "a" fills the only slot. Beginning "a" again needed no second slot, but "b" is a new key
  // and is refused with an error.
  const auto full = ledger.begin("b", attempt(t + 2s, "other"));
  ASSERT_FALSE(full);
  EXPECT_EQ(to_string(full.error()), "route attempt ledger capacity is exhausted");
  EXPECT_EQ(pending("other"), 0u);  // a refused attempt is not recorded
}

TEST_F(AttemptLedger, AcknowledgementsMatchTheirAttempt) {
  using Kind = AttemptAcknowledgement<>::Kind;
  RouteAttemptLedger<std::pair<std::string, std::string>> ledger(manager_, 32, 10s);
  const auto key = std::make_pair(std::string("owner"), std::string("peer"));
  const Instant t = clock_.now();
  ASSERT_TRUE(ledger.begin(key, attempt(t)));
  // An answer from the wrong responder must leave the attempt in place; otherwise the right answer
  // three lines further on would find nothing to settle.
  EXPECT_EQ(ledger.acknowledge(key, "peer", t + 40ms, "someone-else").kind, Kind::Mismatched);
  EXPECT_EQ(ledger.size(), 1u);
  EXPECT_EQ(ledger.acknowledge({"owner", "nobody"}, "peer", t, "peer").kind, Kind::Missing);
  const auto answered = ledger.acknowledge_for(key, "peer", t + 40ms, "owner", "peer");
  EXPECT_EQ(answered.kind, Kind::Acknowledged);
  EXPECT_EQ(answered.attempt->started_at, t);
  EXPECT_EQ(pending("peer"), 0u);
  bool acknowledged = false;
  manager_->inspect_health(circuit_, [&](const health::CircuitHealth& h) {
    acknowledged = h.routes.at("peer").last_acknowledged_at == t + 40ms;
  });
  EXPECT_TRUE(acknowledged);
}

TEST_F(AttemptLedger, ReleaseTakesOnlyTheRememberedAttempt) {
  RouteAttemptLedger<std::string> ledger(manager_, 4, 30s);
  const Instant t = clock_.now();
  ASSERT_TRUE(ledger.begin("k", attempt(t + 1s)));
  const auto at = [](Instant instant) { return [instant](const RouteAttempt<>& a) { return a.started_at == instant; }; };
  // The remembered attempt started at t + 1s, so a predicate asking for t must change neither the
  // ledger nor the pending count.
  EXPECT_EQ(ledger.release_if("k", at(t)), std::nullopt);
  EXPECT_EQ(pending("peer"), 1u);
  EXPECT_TRUE(ledger.release_if("k", at(t + 1s)));
  EXPECT_EQ(pending("peer"), 0u);
  EXPECT_EQ(ledger.size(), 0u);
}

TEST_F(AttemptLedger, ExpiryByAgeAndByLostRoute) {
  struct Context {
    int delivery = 0;
  };
  using Ledger = RouteAttemptLedger<std::array<std::uint8_t, 16>, Context>;
  Ledger ledger(manager_, 256, 10s);
  EXPECT_EQ(ledger.next_deadline(), std::nullopt);
  const Instant t = clock_.now();
  const std::array<std::uint8_t, 16> old_key{1};
  const std::array<std::uint8_t, 16> young_key{2};
  ASSERT_TRUE(ledger.begin(old_key, {circuit_, "owner", "peer", {7}, t, false}));
  ASSERT_TRUE(ledger.begin(young_key, {circuit_, "owner", "peer", {8}, t + 5s, false}));
  // The next deadline belongs to the oldest attempt: t plus the 10 s time-out, not t + 15s for the
  // younger one.
  EXPECT_EQ(ledger.next_deadline(), t + 10s);

  clock_.advance(10s);  // exactly one time-out old: still held
  EXPECT_TRUE(ledger.expire().empty());
  // One nanosecond more makes the first attempt overdue, while the second is just over 5 s old and
  // stays in the ledger.
  clock_.advance(1ns);
  auto stale = ledger.expire();
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_EQ(std::get<0>(stale[0]), old_key);
  EXPECT_EQ(std::get<1>(stale[0]).context.delivery, 7);
  EXPECT_EQ(std::get<2>(stale[0]), StaleAttempt::Expired);

  // A circuit that left the pool loses its attempts at once, however young.
  manager_->logged_remove(circuit_);
  stale = ledger.expire();
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_EQ(std::get<2>(stale[0]), StaleAttempt::RouteLost);
  EXPECT_EQ(ledger.size(), 0u);
}

}  // namespace
}  // namespace relay_lib::circuit::attempt_ledger
