// Waiting on a live authorization, on the virtual clock: every way a wait ends, when, and
// whether the operation ran.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "authorization_fixtures.hpp"
#include "platform/runtime/runtime.hpp"
#include "test_support/allocation_counter.hpp"
#include "test_support/runtime.hpp"

namespace mesh_vpn::home_authorization::wait_live_test {

using namespace testing;
using platform::Duration;
namespace rt = platform::runtime;

// Runs an operation under wait_live on virtual time while a driver task changes the authorization,
// the binding or the pool at set instants. A probe counts how often the operation started and
// finished and whether it still exists, so the tests check both the result and that the operation
// was dropped in time. The row table covers the ways a wait can end, and two further tests show
// that a change only starts another pass over the same operation and that such a pass allocates no
// memory. Events must be listed in time order, because the driver sleeps until each in turn.
enum class Act { Cancel, Release, Refresh, Activate, Bind, RetireEndpoint };

struct Event {
  // Counted from the instant the authorization is created, like the other times in a row.
  Duration at;
  Act act;
  Duration bind_expiry = 0s;  // of the endpoint a Bind binds, from the start
};

struct Row {
  const char* name;
  std::vector<Event> events;  // those at one instant happen in one run, before the wait looks
  const char* outcome;        // "7", or the error's text
  Duration ended_at;
  int operation_finished;     // how often the operation ran past its wait
  bool active = true;
  bool through_received = false;
  Duration endpoint_expiry = 1h;
  // failing() has an effect only together with this, since the operation that waits for a release
  // always answers 7.
  std::optional<Duration> answer_at{};  // the operation finishes then; else when released
  bool answer_fails = false;
  bool cancelled_before = false;

  // The builder methods work on a temporary row and return a reference to it. The chain must
  // therefore be used up in the same statement, as push_back does below by moving the row into the
  // vector.
  Row&& answer(Duration at) && {
    answer_at = at;
    return std::move(*this);
  }
  Row&& failing() && {
    answer_fails = true;
    return std::move(*this);
  }
  // The default of 1 h lies beyond the authorization's 60 s, so the endpoint's expiry matters only
  // in a row that passes a shorter one.
  Row&& received(Duration expiry = 1h) && {
    through_received = true;
    endpoint_expiry = expiry;
    return std::move(*this);
  }
  Row&& inactive() && {
    active = false;
    return std::move(*this);
  }
  Row&& cancelled_first() && {
    cancelled_before = true;
    return std::move(*this);
  }
};

// Fills the five fields that every row needs; the others keep their defaults unless a builder
// method changes them.
Row row(const char* name, std::vector<Event> events, const char* outcome, Duration ended_at, int finished) {
  return Row{name, std::move(events), outcome, ended_at, finished};
}

struct Seen {
  std::string outcome;
  Duration ended_at{};
  int started = 0;
  int finished = 0;
  // Operations still in existence when the wait has returned its result but has not itself been
  // destroyed.
  int alive_after = 0;
};

// Takes its arguments by value, so the spawned task does not depend on the lifetime of the
// caller's variables.
Task<void> drive(std::vector<Event> events, HomeAuthorizationHandle handle, std::shared_ptr<FakeEndpointPool> pool,
                 rt::Notify release, Instant start) {
  for (const Event& event : events) {
    co_await rt::sleep_until(start + event.at);
    switch (event.act) {
      case Act::Cancel: handle.cancel(); break;
      case Act::Release: release.notify_one(); break;
      case Act::Refresh: EXPECT_TRUE(handle.refresh().has_value()); break;
      case Act::Activate: EXPECT_TRUE(handle.activate().has_value()); break;
      case Act::Bind: EXPECT_TRUE(handle.bind_endpoint(endpoint(start + event.bind_expiry, 2)).has_value()); break;
      // Ends the endpoint on the pool's side only; the authorization itself is not touched, and a
      // waiting handle has to learn of it through the pool.
      case Act::RetireEndpoint: pool->retire_session(); break;
    }
  }
}

Task<Seen> run_row(const Row& row) {
  Seen seen;
  const Instant start = rt::now();
  const AuthenticatedEndpoint bound = endpoint(start + row.endpoint_expiry, 1);
  auto handle = HomeAuthorizationHandle::create(admission(), bound, row.active, rt::clock());
  auto pool = std::make_shared<FakeEndpointPool>();
  HomeAuthorizationHandle waiting_on = row.through_received ? handle.for_received(pool, "peer", bound).value() : handle;
  // Done after for_received, which checks the new handle and would refuse a cancelled
  // authorization.
  if (row.cancelled_before) handle.cancel();
  rt::Notify release;
  OperationProbe probe;
  const VpnResult<int> answer =
      row.answer_fails ? VpnResult<int>(std::unexpected(VpnError::state("Home DNS forwarding was cancelled"))) : 7;
  Task<VpnResult<int>> operation =
      row.answer_at ? answer_at(start + *row.answer_at, probe, answer) : released_answer(release, probe, 7);
  rt::JoinHandle<void> driver = rt::spawn(drive(row.events, handle, pool, release, start));
  auto wait = waiting_on.wait_live(std::move(operation));
  VpnResult<int> result = co_await wait;
  // The wait is a named variable for this reason: its frame is still there, so a count of 0 shows
  // that wait_live destroyed the operation itself and did not leave it to the frame's cleanup.
  seen.alive_after = probe.alive.load();  // while the wait's task still exists
  seen.ended_at = rt::now() - start;
  seen.outcome = result ? std::to_string(*result) : to_string(result.error());
  seen.started = probe.started.load();
  seen.finished = probe.finished.load();
  // Stops the driver in case the wait ended before its last event.
  driver.abort();
  co_return seen;
}

TEST(WaitLive, EndsWithTheOperationOrWhenTheAuthorizationCannotBeShownLive) {
  std::vector<Row> rows;
  rows.push_back(row("the operation's result when it finishes first", {}, "7", 10s, 1).answer(10s));
  rows.push_back(row("the operation's error unchanged", {}, "service state error: Home DNS forwarding was cancelled",
                     1s, 1)
                     .answer(1s)
                     .failing());
  rows.push_back(row("cancelled before the call: the operation never runs", {}, READMISSION_TEXT, 0s, 0).cancelled_first());
  rows.push_back(row("cancelled while the operation waits", {{5s, Act::Cancel}}, READMISSION_TEXT, 5s, 0));
  rows.push_back(row("a result that comes with the cancellation is discarded",
                     {{5s, Act::Release}, {5s, Act::Cancel}}, READMISSION_TEXT, 5s, 0));
  // Deadline and answer fall on the same instant, 60 s, and the deadline wins: the operation is
  // not resumed and its finish count stays 0.
  rows.push_back(row("at the deadline the operation is not run", {}, READMISSION_TEXT, 60s, 0).answer(60s));
  rows.push_back(row("a refresh lets it go on past the old deadline", {{30s, Act::Refresh}}, "7", 80s, 1).answer(80s));
  // The refresh at 60 s - 1 ns moves the expiry to 120 s - 1 ns. The wait must look at the expiry
  // again when its old deadline comes, and then goes on to the answer at 100 s.
  rows.push_back(row("a refresh just before the deadline is seen when the deadline comes",
                     {{60s - 1ns, Act::Refresh}}, "7", 100s, 1)
                     .answer(100s));
  // The refresh moves the authorization's expiry to 90 s, but the received endpoint still ends at
  // 45 s, and the earlier of the two counts.
  rows.push_back(row("through a received endpoint it ends at that endpoint's expiry, refreshed or not",
                     {{30s, Act::Refresh}}, READMISSION_TEXT, 45s, 0)
                     .received(45s)
                     .answer(50s));
  rows.push_back(row("a new binding ends a wait through the old endpoint at once", {{10s, Act::Bind, 2h}}, READMISSION_TEXT,
                     10s, 0)
                     .received());
  // The binding at 50 s sets the expiry to 110 s, which leaves room for the answer at 100 s.
  rows.push_back(row("a new binding gives a wait on the plain handle the new deadline", {{50s, Act::Bind, 2h}}, "7",
                     100s, 1)
                     .answer(100s));
  rows.push_back(row("an activation is seen at once", {{50s, Act::Activate}}, "7", 100s, 1).answer(100s));
  // The notification of a change does not by itself discard a result that is ready. The
  // authorization is looked at again and is still live, so 7 is returned; with a cancellation at
  // the same instant it is not.
  rows.push_back(row("a change that comes with the result lets the result through after the check",
                     {{20s, Act::Release}, {20s, Act::Bind, 2h}}, "7", 20s, 1));
  rows.push_back(row("a retired endpoint ends it", {{20s, Act::RetireEndpoint}}, READMISSION_TEXT, 20s, 0).received());
  rows.push_back(row("a host authorization that is not active fails at once", {}, READMISSION_TEXT, 0s, 0).inactive());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Seen seen = test_support::run_on_virtual_clock([&row] { return run_row(row); });
    EXPECT_EQ(seen.outcome, row.outcome);
    EXPECT_EQ(seen.ended_at, row.ended_at);
    EXPECT_EQ(seen.finished, row.operation_finished);
    EXPECT_EQ(seen.alive_after, 0);  // dropped before the wait returned
    // When the authorization is not live on entry, the operation must not even start, which the
    // finish count alone could not show.
    if (row.cancelled_before || !row.active) {
      EXPECT_EQ(seen.started, 0);
    }
  }
}

// The operation keeps its progress across passes: a change notification starts a new pass,
// never a new operation.
TEST(WaitLive, TheOperationRunsOnceAcrossPasses) {
  const Seen seen = test_support::run_on_virtual_clock([]() -> Task<Seen> {
    Seen seen;
    const Instant start = rt::now();
    auto handle = HomeAuthorizationHandle::create(admission(), endpoint(start + 1h, 1), true, rt::clock());
    OperationProbe probe;
    std::vector<Event> events;
    // Activations at 10, 20, 30, 40 and 50 s interrupt the wait five times before the answer at 55
    // s, and the last one puts the expiry at 110 s.
    for (int k = 1; k <= 5; ++k) events.push_back({k * 10s, Act::Activate});
    rt::JoinHandle<void> driver =
        rt::spawn(drive(events, handle, std::make_shared<FakeEndpointPool>(), rt::Notify(), start));
    auto operation = answer_at(start + 55s, probe, 7);
    auto waiting = handle.wait_live(std::move(operation));
    auto result = co_await waiting;
    seen.outcome = result ? std::to_string(*result) : to_string(result.error());
    seen.started = probe.started.load();
    seen.finished = probe.finished.load();
    co_await driver;
    co_return seen;
  });
  EXPECT_EQ(seen.outcome, "7");
  // A wait that restarted its operation on each change would show more than one start here.
  EXPECT_EQ(seen.started, 1);
  EXPECT_EQ(seen.finished, 1);
}

// Allocations made while waiting through `activations` extra passes (the operation and the
// wait's own frame exist before counting starts).
Task<void> pause(Duration length) { co_await rt::sleep(length); }

// Returns the number of allocations made between the first resumption of a ready wait and its
// result. Everything the wait needs is created before the count, so only the passes themselves are
// measured.
Task<std::uint64_t> allocations_of_a_wait(int activations) {
  // The runtime's timer heap grows to its size for a few timers before counting.
  std::vector<rt::JoinHandle<void>> warm_up;
  // Eight sleepers at once are more timers than the measured part uses, so the heap does not have
  // to grow while counting.
  for (int k = 0; k < 8; ++k) warm_up.push_back(rt::spawn(pause(1ms)));
  for (auto& sleeper : warm_up) co_await sleeper;
  // Read after the warm-up, which has already moved the virtual clock, so the event and answer
  // times are counted from here.
  const Instant start = rt::now();
  auto handle = HomeAuthorizationHandle::create(admission(), endpoint(start + 1h, 1), true, rt::clock());
  OperationProbe probe;
  std::vector<Event> events;
  for (int k = 1; k <= activations; ++k) events.push_back({k * 10s, Act::Activate});
  rt::JoinHandle<void> driver =
      rt::spawn(drive(events, handle, std::make_shared<FakeEndpointPool>(), rt::Notify(), start));
  auto operation = answer_at(start + 55s, probe, 7);
  auto waiting = handle.wait_live(std::move(operation));
  // The counter is kept per thread, so allocations by other tasks that run on this thread during
  // the wait are included.
  const std::uint64_t before = test_support::allocations_on_this_thread();
  auto result = co_await waiting;
  const std::uint64_t made = test_support::allocations_on_this_thread() - before;
  EXPECT_EQ(result.value(), 7);
  co_await driver;
  co_return made;
}

TEST(WaitLive, APassAllocatesNothing) {
  const std::uint64_t one_pass = test_support::run_on_virtual_clock([] { return allocations_of_a_wait(0); });
  const std::uint64_t six_passes = test_support::run_on_virtual_clock([] { return allocations_of_a_wait(5); });
  // With no activations there is one pass, with five there are six. Equal counts show that an
  // extra pass costs nothing, and the check against 0 rules out a fixed cost in the first pass.
  EXPECT_EQ(six_passes, one_pass);
  EXPECT_EQ(one_pass, 0u);
}

}  // namespace mesh_vpn::home_authorization::wait_live_test
