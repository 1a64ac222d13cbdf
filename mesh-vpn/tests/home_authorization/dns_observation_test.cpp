// The Home DNS observation bookkeeping of an authorization: ordinals, sequence numbers, which
// result is kept, the exhausted counters and the texts.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "authorization_fixtures.hpp"

namespace mesh_vpn::home_authorization::dns_observation_test {

using namespace testing;

// Drives the begin, finish and snapshot calls of a handle on a manual clock and checks what the
// bookkeeping reports. An ordinal is taken when a query begins, while a sequence number is taken
// only when a finished result is recorded, so the two drift apart as soon as a query is dropped or
// ignored. The snapshot returns the one kept result together with its age. The counter tests set
// both counters directly and must do so before the queries they are about begin.
constexpr std::uint64_t COUNTER_END = std::numeric_limits<std::uint64_t>::max();
// Both counters give this same text, so a test can tell which one ran out only by the counter it
// set.
const char* const EXHAUSTED = "service state error: Home DNS observation counter is exhausted";

// A consistent result takes one of two shapes here: a code with the flag false and no kind, or no
// code with the flag true and a kind.
home::HomeDnsObservedResult answered(std::uint16_t code = 0) { return {code, false, std::nullopt}; }
home::HomeDnsObservedResult no_answer(std::uint8_t kind = 1) { return {std::nullopt, true, kind}; }

// Success becomes the empty string, so a failed comparison prints the unexpected error instead of
// a bare false.
std::string text_of(const VpnResult<void>& result) { return result ? "" : to_string(result.error()); }

template <class T>
std::string error_text(const VpnResult<T>& result) {
  return result ? "" : to_string(result.error());
}

// The clock is declared before the handle because members are initialised in declaration order and
// the handle's initialiser reads the clock.
struct Observed {
  platform::ManualClock clock;
  HomeAuthorizationHandle handle;

  // The authorization is created active, so queries can begin without an activation, and the
  // endpoint's 10 h expiry lies far beyond the times these tests reach.
  explicit Observed(home::HomeDnsPolicyKind dns = home::HomeDnsPolicyKind::StrictHome)
      : handle(HomeAuthorizationHandle::create(admission(dns), endpoint(clock.now() + 10h, 1), true, clock)) {}

  // Unwraps with value(), so it suits only queries that must be accepted; the refusal tests call
  // the handle directly to read the error.
  HomeDnsQueryObservation begin(HomeDnsQueryTransport transport = HomeDnsQueryTransport::Udp) {
    return handle.begin_dns_observation(transport).value();
  }
  // Two layers: value() removes the error case, and the optional that is left is empty until a
  // first result has been recorded.
  std::optional<home::HomeDnsObservation> latest() { return handle.dns_observation_snapshot().value(); }
};

TEST(HomeDnsObservation, NumbersQueriesAndResultsFromOneAndReportsTheLatest) {
  Observed o;
  EXPECT_FALSE(o.latest().has_value());
  auto first = o.begin(HomeDnsQueryTransport::Tcp);
  EXPECT_EQ(first.ordinal(), 1u);
  o.clock.advance(2ms);
  // finish is called on an rvalue because it uses the observation up; a query reports at most one
  // result.
  ASSERT_EQ(text_of(std::move(first).finish(answered(3))), "");
  o.clock.advance(std::chrono::milliseconds(1500) + std::chrono::nanoseconds(7));
  const auto latest = o.latest().value();
  EXPECT_EQ(latest.sequence, 1u);
  EXPECT_EQ(latest.query_ordinal, 1u);
  EXPECT_EQ(latest.result, answered(3));
  EXPECT_EQ(latest.transport, home::HomeResolverTransport::UdpAndTcp);
  // The age runs from the finish, not from the start: 1500 ms + 7 ns gives 1 s and 500'000'007 ns,
  // without the 2 ms that passed before the finish.
  EXPECT_EQ(latest.age, (home::ObservationAge{1, 500'000'007}));

  auto second = o.begin(HomeDnsQueryTransport::Udp);
  EXPECT_EQ(second.ordinal(), 2u);
  { auto dropped = o.begin(); }  // dropped unfinished: nothing recorded, its ordinal is used
  // Query 3 has already begun and gone, but a newer query that recorded nothing does not displace
  // the result of query 2.
  ASSERT_EQ(text_of(std::move(second).finish(no_answer(2))), "");
  const auto after = o.latest().value();
  EXPECT_EQ(after.sequence, 2u);
  EXPECT_EQ(after.query_ordinal, 2u);
  EXPECT_EQ(after.transport, home::HomeResolverTransport::UdpOnly);
  EXPECT_EQ(after.age, (home::ObservationAge{0, 0}));
  // Ordinals 1, 2 and 3 were taken, the third by the dropped query, so this one is 4, although
  // only two sequence numbers have been used.
  EXPECT_EQ(o.begin().ordinal(), 4u);
}

// Which finished query's result is kept. A row's steps start a query (the next index) or
// finish one (by index) with a success or a failure; then the reported ordinal and sequence.
TEST(HomeDnsObservation, KeepsTheNewestResultAndDoesNotLetAnOlderSuccessHideAFailure) {
  struct Step {
    // The index counts from 0 and ordinals from 1, so index 1 is the query with ordinal 2.
    int finish;  // -1 starts a query
    bool failed;
  };
  const Step S{-1, false};
  struct Row {
    const char* name;
    std::vector<Step> steps;
    std::uint64_t reported_ordinal;
    // An ignored result uses no sequence number, which is why rows with two finishes can still
    // report 1.
    std::uint64_t reported_sequence;
  };
  // In the fourth row queries 1, 2 and 3 start and 1 fails. The success of 3 is dropped despite
  // its higher ordinal, because 3 was already under way when the failure was recorded. In the last
  // row 3 starts after the failure of 2, so its success is kept as sequence 2.
  const std::vector<Row> rows = {
      {"a query that finishes after a newer one was recorded is ignored", {S, S, {1, false}, {0, false}}, 2, 1},
      {"an older failure is ignored too", {S, S, {1, false}, {0, true}}, 2, 1},
      {"a failure replaces an earlier success", {S, S, {0, false}, {1, true}}, 2, 2},
      {"a success of a query started before a recorded failure does not hide it",
       {S, S, S, {0, true}, {2, false}}, 1, 1},
      {"a success of a query started after it does", {S, S, {1, true}, S, {2, false}}, 3, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Observed o;
    std::vector<std::optional<HomeDnsQueryObservation>> started;
    for (const Step& step : row.steps) {
      if (step.finish < 0) {
        started.emplace_back(o.begin());
        continue;
      }
      auto& observation = started[static_cast<std::size_t>(step.finish)];
      // finish reports success for an ignored result too, so a caller cannot learn from it whether
      // the result was kept.
      EXPECT_EQ(text_of(std::move(*observation).finish(step.failed ? no_answer() : answered())), "");
      // Destroys the finished observation at once, which must leave the recorded result as it was.
      observation.reset();
    }
    const auto latest = o.latest().value();
    EXPECT_EQ(latest.query_ordinal, row.reported_ordinal);
    EXPECT_EQ(latest.sequence, row.reported_sequence);
  }
}

TEST(HomeDnsObservation, RefusalsAndTheirTexts) {
  {
    SCOPED_TRACE("not under the current network's DNS");
    Observed o(home::HomeDnsPolicyKind::CurrentNetwork);
    EXPECT_EQ(error_text(o.handle.begin_dns_observation(HomeDnsQueryTransport::Udp)),
              "service state error: Home DNS observation is not applicable");
    EXPECT_FALSE(o.latest().has_value());  // the snapshot does not apply that rule
  }
  {
    SCOPED_TRACE("an inconsistent result is refused and nothing is recorded");
    Observed o;
    home::HomeDnsObservedResult inconsistent{std::nullopt, false, std::nullopt};
    // finish itself checks the result; the begin before it succeeds as usual.
    EXPECT_EQ(text_of(o.begin().finish(inconsistent)), "VPN protocol error: Home DNS observation is inconsistent");
    EXPECT_FALSE(o.latest().has_value());
  }
  {
    SCOPED_TRACE("the ordinal counter at its end");
    Observed o;
    o.handle.set_dns_counters_for_test(COUNTER_END, 0);
    EXPECT_EQ(error_text(o.handle.begin_dns_observation(HomeDnsQueryTransport::Udp)), EXHAUSTED);
    // The snapshot is refused as well, although reading it needs no new ordinal.
    EXPECT_EQ(error_text(o.handle.dns_observation_snapshot()), EXHAUSTED);
    // Putting both counters back to 0 does not lift the refusal, so exhaustion is remembered apart
    // from the counter values.
    o.handle.set_dns_counters_for_test(0, 0);  // exhausted for good
    EXPECT_EQ(error_text(o.handle.begin_dns_observation(HomeDnsQueryTransport::Udp)), EXHAUSTED);
  }
  {
    SCOPED_TRACE("the sequence counter at its end");
    Observed o;
    o.handle.set_dns_counters_for_test(0, COUNTER_END);
    // Beginning takes only an ordinal, so both queries start normally; the missing sequence number
    // shows at the first finish.
    auto started = o.begin();
    auto later = o.begin();
    EXPECT_EQ(text_of(std::move(started).finish(answered())), EXHAUSTED);
    EXPECT_EQ(text_of(std::move(later).finish(answered())), EXHAUSTED);
    // The failed finish marks the authorization exhausted, so a new query is refused even though
    // ordinals are still left.
    EXPECT_EQ(error_text(o.handle.begin_dns_observation(HomeDnsQueryTransport::Tcp)), EXHAUSTED);
  }
  {
    SCOPED_TRACE("an authorization that is no longer live");
    Observed o;
    auto started = o.begin();
    o.handle.cancel();
    // Liveness is checked again at the finish, so a query begun while the authorization was live
    // cannot record after a cancellation.
    EXPECT_EQ(text_of(std::move(started).finish(answered())), "Home authorization needs to be renewed");
    EXPECT_EQ(error_text(o.handle.begin_dns_observation(HomeDnsQueryTransport::Udp)),
              "Home authorization needs to be renewed");
    EXPECT_EQ(error_text(o.handle.dns_observation_snapshot()), "Home authorization needs to be renewed");
  }
}

}  // namespace mesh_vpn::home_authorization::dns_observation_test
