// The passive DNS observer: framed traffic in any split, responses matched by key, the 5 s
// deadline, quarantine of repeated keys, the 16-key limit, giving up on a full queue, and
// every reservation back when it ends. On the virtual clock.

#include "userspace_gateway/home_forwarder/dns_observer.hpp"

#include <gtest/gtest.h>

#include "forwarder_fixtures.hpp"
#include "platform/runtime/time.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/runtime.hpp"

namespace mesh_vpn::userspace_gateway::home_forwarder::dns_observer {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using namespace home_forwarder::testing;

// Feeds framed DNS messages to an observer and reads its verdict back from the authorization's
// latest observation. The observe calls only queue events, and the observer's task takes them once
// the test suspends, so a test has to settle, sleep or stop the observer before it looks at the
// result. Budget checks come after the observer has been stopped and the rig's reference dropped.
// The authorization takes the current runtime's clock, so a rig must be built inside the test's
// coroutine.
struct ObserverRig {
  home_budget::GatewayResourceBudget budget = home_budget::testing::service_budget(8 * GIB);
  std::shared_ptr<const home_budget::StackResourceLease> resources;
  home_authorization::HomeAuthorizationHandle authorization = live_authorization();
  rt::CancellationToken connection;
  std::shared_ptr<PassiveDnsObserver> observer;

  ObserverRig() {
    auto reservation = budget.try_reserve_stack(1500);
    EXPECT_TRUE(reservation);
    auto builder = std::move(*reservation).into_builder();
    EXPECT_TRUE(builder);
    resources = builder->resources;
    observer = PassiveDnsObserver::start(authorization, budget, resources, connection);
    EXPECT_TRUE(observer);
  }

  // Feeds the frame in pieces of `piece` bytes (0: whole).
  void feed(bool query, const WireBytes& message, std::size_t piece = 0) {
    const WireBytes bytes = framed(message);
    // A query for nas.home.arpa is 31 bytes and 33 with its length, so pieces of 7 give four full
    // ones and a last one of 5.
    const std::size_t step = piece == 0 ? bytes.size() : piece;
    for (std::size_t at = 0; at < bytes.size(); at += step) {
      const platform::ByteView part(bytes.data() + at, std::min(step, bytes.size() - at));
      query ? observer->observe_queries(part) : observer->observe_responses(part);
    }
  }
  std::optional<home::HomeDnsObservedResult> latest() const {
    // Two levels are told apart: a snapshot that cannot be taken fails the test, while one without
    // an observation just means that nothing was reported.
    auto snapshot = authorization.dns_observation_snapshot();
    EXPECT_TRUE(snapshot);
    if (!snapshot || !*snapshot) return std::nullopt;
    return (*snapshot)->result;
  }
  // Lets the observer task take what was queued.
  static rt::Task<void> settle() { co_await rt::sleep(1ms); }
};

// The fields are the response code if one was read, whether the query counts as failed, and the
// kind of failure. SERVFAIL has a code and still fails; NXDOMAIN is a valid answer and does not.
const home::HomeDnsObservedResult SERVFAIL_RESULT{std::uint16_t{2}, true, std::uint8_t{3}};
const home::HomeDnsObservedResult NXDOMAIN_RESULT{std::uint16_t{3}, false, std::nullopt};
const home::HomeDnsObservedResult TIMED_OUT{std::nullopt, true, std::uint8_t{0}};
const home::HomeDnsObservedResult UNREADABLE{std::nullopt, true, std::uint8_t{2}};

TEST(PassiveDnsObserver, AQueryAndItsResponseAreObservedOnceWhateverTheSplit) {
  // Size 1 cuts through the 2-byte length, 2 ends exactly behind it, and 3 and 7 cut inside the
  // message.
  for (const std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}}) {
    SCOPED_TRACE(piece);
    test_support::run_on_virtual_clock([&]() -> rt::Task<void> {
      ObserverRig rig;
      // A frame of length 0 in between is skipped.
      const WireBytes empty_frame{0, 0};
      rig.observer->observe_queries(empty_frame);
      rig.feed(true, dns_message(7, "nas.home.arpa", FLAGS_QUERY), piece);
      rig.feed(false, dns_message(7, "nas.home.arpa", FLAGS_SERVFAIL), piece);
      // No settling is needed before this: stopping still handles what was queued, as the result
      // checked next shows.
      co_await rig.observer->stop();
      EXPECT_EQ(rig.latest(), SERVFAIL_RESULT);
      EXPECT_FALSE(rig.observer->is_cancelled());
      rig.observer.reset();
      const auto usage = rig.budget.usage();
      EXPECT_EQ(usage.dns_observers, 0u);
      EXPECT_EQ(usage.observed_queries, 0u);
      EXPECT_EQ(rig.resources->usage().dns_observers, 0u);
    });
  }
}

TEST(PassiveDnsObserver, DeadlinesQuarantineAndUnreadableResponses) {
  struct Case {
    const char* name;
    // The closures capture messages by reference and live in the vector of cases, which outlasts
    // every coroutine made from them.
    std::function<rt::Task<void>(ObserverRig&)> steps;
    std::optional<home::HomeDnsObservedResult> expected;
  };
  const WireBytes query = dns_message(9, "media.home.arpa", FLAGS_QUERY);
  const WireBytes nxdomain = dns_message(9, "media.home.arpa", FLAGS_NXDOMAIN);
  // QR set and one question, but an answer count with no answer behind it.
  home_lan::DnsWriter broken(9, FLAGS_NOERROR);
  // The id and the question remain readable, so the response can still be matched to its pending
  // query.
  broken.question(home_lan::wire_name("media.home.arpa"), 1).counts(1, 1, 0, 0);
  const WireBytes unreadable = broken.bytes();
  const std::vector<Case> cases = {
      {"a late response finds the query already failed", [&](ObserverRig& rig) -> rt::Task<void> {
         rig.feed(true, query);
         // The limit is inclusive: at exactly 5 s the query has already failed, while the next
         // case answers at 4999 ms and still counts. The virtual clock makes this 1 ms difference
         // dependable.
         co_await rt::sleep(5s);
         rig.feed(false, nxdomain);
         co_await ObserverRig::settle();
       }, TIMED_OUT},
      {"a response just inside the deadline counts", [&](ObserverRig& rig) -> rt::Task<void> {
         rig.feed(true, query);
         co_await rt::sleep(4999ms);
         rig.feed(false, nxdomain);
         co_await ObserverRig::settle();
       }, NXDOMAIN_RESULT},
      {"a repeated key is never reported, nor its response", [&](ObserverRig& rig) -> rt::Task<void> {
         rig.feed(true, query);
         rig.feed(true, query);
         rig.feed(false, nxdomain);
         // Waiting past 5 s also shows that the repeated query does not end as a timeout.
         co_await rt::sleep(6s);
       }, std::nullopt},
      {"after its quarantine a key is observed again", [&](ObserverRig& rig) -> rt::Task<void> {
         rig.feed(true, query);
         rig.feed(true, query);
         // The quarantine is over at exactly 5 s, so the third query is observed like a new one.
         co_await rt::sleep(5s);
         rig.feed(true, query);
         rig.feed(false, nxdomain);
         co_await ObserverRig::settle();
       }, NXDOMAIN_RESULT},
      {"an unreadable response fails its query with kind 2", [&](ObserverRig& rig) -> rt::Task<void> {
         rig.feed(true, query);
         rig.feed(false, unreadable);
         co_await ObserverRig::settle();
       }, UNREADABLE},
      {"the seventeenth key is not observed while sixteen are pending", [&](ObserverRig& rig) -> rt::Task<void> {
         // Ids 100 to 115 fill the 16 places, and id 9 comes as the seventeenth. Only about 2 ms
         // pass in this case, so none of the sixteen times out and any result could only come from
         // id 9.
         for (std::uint16_t id = 100; id < 116; ++id) rig.feed(true, dns_message(id, "media.home.arpa", FLAGS_QUERY));
         co_await ObserverRig::settle();
         rig.feed(true, query);
         rig.feed(false, nxdomain);
         co_await ObserverRig::settle();
       }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::run_on_virtual_clock([&]() -> rt::Task<void> {
      // A new rig per case keeps one case's observation from being read as the next one's result.
      ObserverRig rig;
      co_await c.steps(rig);
      EXPECT_EQ(rig.latest(), c.expected);
      // Quarantine, timeouts and the key limit cost single queries only; the observer itself goes
      // on.
      EXPECT_FALSE(rig.observer->is_cancelled());
      co_await rig.observer->stop();
      rig.observer.reset();
      EXPECT_EQ(rig.budget.usage().observed_queries, 0u);
      EXPECT_EQ(rig.budget.usage().dns_observers, 0u);
    });
  }
}

TEST(PassiveDnsObserver, AFullQueueEndsObservationButNeverTheTraffic) {
  test_support::run_on_virtual_clock([&]() -> rt::Task<void> {
    ObserverRig rig;
    // 33 events before the observer task runs: the 33rd finds the queue full.
    for (std::uint16_t id = 0; id < 33; ++id) rig.feed(false, dns_message(id, "nas.home.arpa", FLAGS_NXDOMAIN));
    // Nothing has suspended yet, so the call that found the queue full has itself ended the
    // observation.
    EXPECT_TRUE(rig.observer->is_cancelled());
    // Feeding an ended observer is still allowed and has no effect: otherwise this pair would be
    // reported as NXDOMAIN.
    rig.feed(true, dns_message(500, "nas.home.arpa", FLAGS_QUERY));
    rig.feed(false, dns_message(500, "nas.home.arpa", FLAGS_NXDOMAIN));
    co_await rig.observer->stop();
    EXPECT_EQ(rig.latest(), std::nullopt);
    rig.observer.reset();
    EXPECT_EQ(rig.budget.usage().dns_observers, 0u);
    EXPECT_EQ(rig.budget.usage().observed_queries, 0u);
  });
}

TEST(PassiveDnsObserver, ADeviceHoldsAtMostFourObservers) {
  test_support::run_on_virtual_clock([&]() -> rt::Task<void> {
    ObserverRig rig;
    std::vector<std::shared_ptr<PassiveDnsObserver>> more;
    // With the rig's own observer these three make four, so the next start is refused with a null
    // pointer.
    for (int i = 0; i < 3; ++i) more.push_back(PassiveDnsObserver::start(rig.authorization, rig.budget, rig.resources, rig.connection));
    EXPECT_EQ(PassiveDnsObserver::start(rig.authorization, rig.budget, rig.resources, rig.connection), nullptr);
    for (auto& observer : more) {
      CO_ASSERT_TRUE(observer != nullptr);
      co_await observer->stop();
    }
    // Stopping and dropping the three gives their places back, while the rig's own observer still
    // holds one.
    more.clear();
    EXPECT_NE(PassiveDnsObserver::start(rig.authorization, rig.budget, rig.resources, rig.connection), nullptr);
  });
}

}  // namespace
}  // namespace mesh_vpn::userspace_gateway::home_forwarder::dns_observer
