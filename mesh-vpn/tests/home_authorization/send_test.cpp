// Guarded Home sends on the virtual clock: the steps' deadlines, the pool's cancellation, the
// engine's errors, and draining.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "authorization_fixtures.hpp"
#include "home_authorization/home_send.hpp"
#include "platform/runtime/runtime.hpp"
#include "test_support/runtime.hpp"

namespace mesh_vpn::home_authorization::testing {

// The network engine's error in these tests; its text is what the send reports.
struct EngineFailure {
  std::string text;
  // Marks the failure after which a send prepares the packet again instead of giving up; the send
  // reads it through FakeEngine::superseded.
  bool superseded = false;
};
// Lives in the same namespace as EngineFailure so that an unqualified to_string call in a template
// finds it by argument-dependent lookup.
std::string to_string(const EngineFailure& failure) { return failure.text; }

}  // namespace mesh_vpn::home_authorization::testing

namespace mesh_vpn::home_authorization::send_test {

using namespace testing;
using platform::Duration;
namespace rt = platform::runtime;

// An error gives its text whatever the type. A generated circuit id differs from run to run, so it
// is reduced to a fixed word that a table can compare; a plain number is printed. The branches are
// chosen at compile time because std::to_string does not accept the two class types.
template <class T>
std::string text_of(const VpnResult<T>& result) {
  if (!result) return to_string(result.error());
  if constexpr (std::is_same_v<T, CircuitId>) {
    return "sent";
  } else if constexpr (std::is_same_v<T, HomeSendGuard>) {
    return "guard";
  } else {
    return std::to_string(*result);
  }
}

// --- one step under the guard ---

enum class StepAct { Refresh, Bind, Cancel, RefuseEndpoint, Release };

struct StepEvent {
  // Counted from the creation of the authorization. The driver handles events in list order, so
  // they must be sorted by time.
  Duration at;
  StepAct act;
};

struct StepRow {
  const char* name;
  Duration step_starts;  // the authorization is created at 0
  std::vector<StepEvent> events;
  // Empty means that the operation ends only on a Release event; a row with neither ends by
  // cancellation or at its deadline.
  std::optional<Duration> answer_at;  // else when released
  const char* outcome;
  // The time at which the wait returned, also counted from the creation and not from the start of
  // the step.
  Duration ended_at;
  bool through_received;
  Duration endpoint_expiry;
};

// Runs beside the step as its own task. The parameters are taken by value so that they live in the
// coroutine's frame, and the copied handle and notification still reach the same authorization and
// the same waiting operation.
Task<void> drive_step(std::vector<StepEvent> events, HomeAuthorizationHandle handle,
                      std::shared_ptr<FakeEndpointPool> pool, rt::Notify release, Instant start) {
  for (const StepEvent& event : events) {
    co_await rt::sleep_until(start + event.at);
    switch (event.act) {
      case StepAct::Refresh: EXPECT_TRUE(handle.refresh().has_value()); break;
      // Session 2 differs from the session 1 bound at creation, which is what cuts off a handle
      // through the old endpoint.
      case StepAct::Bind: EXPECT_TRUE(handle.bind_endpoint(endpoint(start + 2h, 2)).has_value()); break;
      case StepAct::Cancel: handle.cancel(); break;
      case StepAct::RefuseEndpoint: pool->refuse_validation(); break;
      case StepAct::Release: release.notify_one(); break;
    }
  }
}

struct StepSeen {
  std::string outcome;
  Duration ended_at{};
  int started = 0;
  int finished = 0;
};

Task<StepSeen> run_step(const StepRow& row) {
  StepSeen seen;
  const Instant start = rt::now();
  const AuthenticatedEndpoint bound = endpoint(start + row.endpoint_expiry, 1);
  // Uses the runtime's clock, so the authorization's expiry and the sleeps move on the same
  // virtual time.
  auto handle = HomeAuthorizationHandle::create(admission(), bound, true, rt::clock());
  auto pool = std::make_shared<FakeEndpointPool>();
  // The events act on the plain handle while the step may run through the received one; both share
  // one authorization.
  HomeAuthorizationHandle sending = row.through_received ? handle.for_received(pool, "peer", bound).value() : handle;
  rt::Notify release;
  // Spawned before the sleep below, so events can also fall before the step begins.
  rt::JoinHandle<void> driver = rt::spawn(drive_step(row.events, handle, pool, release, start));
  co_await rt::sleep_until(start + row.step_starts);
  auto guard = co_await sending.begin_send();
  if (!guard) {
    seen.outcome = to_string(guard.error());
    co_return seen;
  }
  OperationProbe probe;
  Task<VpnResult<int>> operation =
      row.answer_at ? answer_at(start + *row.answer_at, probe, 7) : released_answer(release, probe, 7);
  auto step = guard->wait(std::move(operation));
  const VpnResult<int> result = co_await step;
  seen.outcome = text_of(result);
  // Taken directly after the wait, before anything else can let virtual time move on.
  seen.ended_at = rt::now() - start;
  seen.started = probe.started.load();
  seen.finished = probe.finished.load();
  driver.abort();
  co_return seen;
}

// The deadline is the earliest of 30 s after the start, the authorization's expiry and, through a
// received endpoint, that endpoint's expiry. A step begun at 40 s gets min(70 s, 60 s) = 60 s, and
// the refresh at 50 s does not move it. A new binding or a pool refusal at 3 s is noticed only
// when the operation is due at 10 s, whereas a cancellation ends the step at once.
TEST(HomeSendGuard, AStepEndsAtTheDeadlineFixedWhenItStarted) {
  const std::vector<StepRow> rows = {
      {"the operation's result when it finishes first", 0s, {}, 10s, "7", 10s, false, 1h},
      {"a refresh does not extend a running step", 40s, {{50s, StepAct::Refresh}}, 65s, READMISSION_TEXT, 60s, false, 1h},
      {"a step is never longer than 30 s", 0s, {{20s, StepAct::Refresh}}, 35s, READMISSION_TEXT, 30s, false, 1h},
      {"a received endpoint that expires in 5 s gives the step 5 s", 0s, {}, 10s, READMISSION_TEXT, 5s, true, 5s},
      {"a new binding fails the next look at a handle through the old endpoint", 0s, {{3s, StepAct::Bind}}, 10s,
       READMISSION_TEXT, 10s, true, 1h},
      {"a plain handle goes on after a new binding", 0s, {{3s, StepAct::Bind}}, 10s, "7", 10s, false, 1h},
      {"the pool's refusal of the endpoint at the next look", 0s, {{3s, StepAct::RefuseEndpoint}}, 10s,
       "security validation failed: Home payload has no matching live authenticated endpoint", 10s, true, 1h},
      {"cancelled during the step", 0s, {{4s, StepAct::Cancel}}, std::nullopt, READMISSION_TEXT, 4s, false, 1h},
      {"a result that comes with the cancellation is discarded", 0s,
       {{4s, StepAct::Release}, {4s, StepAct::Cancel}}, std::nullopt, READMISSION_TEXT, 4s, false, 1h},
  };
  for (const StepRow& row : rows) {
    SCOPED_TRACE(row.name);
    const StepSeen seen = test_support::run_on_virtual_clock([&row] { return run_step(row); });
    EXPECT_EQ(seen.outcome, row.outcome);
    EXPECT_EQ(seen.ended_at, row.ended_at);
    // Also 0 in the rows that end at 10 s with an error: the check comes before the operation is
    // resumed, so its answer is not even produced.
    EXPECT_EQ(seen.finished, std::string(row.outcome) == "7" ? 1 : 0);
  }
}

// --- the whole send ---

// Stands in for the network engine: each operation takes its time on the runtime's clock,
// then succeeds or fails with a text; the first preparations or sends it is told fail as a
// packet prepared on a peer session since replaced.
struct FakeEngine {
  Duration prepare_takes = 1s;
  std::optional<std::string> prepare_fails;
  Duration send_takes = 1s;
  // Counts failing calls from the first: with 1, call 1 fails and call 2 goes through.
  int superseded_prepares = 0;
  int superseded_sends = 0;
  // Held by pointer because the methods are const and the engine may be copied; each copy adds to
  // the same count, which the test reads from its row afterwards.
  std::shared_ptr<int> prepares = std::make_shared<int>(0);
  std::shared_ptr<int> sends = std::make_shared<int>(0);

  // A plain function rather than a coroutine: the count and the choice of failure happen at the
  // call, and the returned task holds only values, with no reference to the engine. The prepared
  // packet is represented by the payload's length.
  Task<std::expected<int, EngineFailure>> prepare_live_session(std::string, std::vector<std::uint8_t> payload) const {
    std::optional<EngineFailure> failure;
    // The superseded failure goes before prepare_fails, so a row that set both would see the retry
    // case first.
    if (++*prepares <= superseded_prepares) {
      failure = EngineFailure{"prepared live session is no longer current", true};
    } else if (prepare_fails) {
      failure = EngineFailure{*prepare_fails};
    }
    return prepared_after(prepare_takes, std::move(failure), static_cast<int>(payload.size()));
  }
  Task<std::expected<CircuitId, EngineFailure>> send_prepared_live_session_oneshot(int size) const {
    std::optional<EngineFailure> failure;
    // run_send passes 100 bytes, so this catches a second preparation that got an empty or
    // shortened payload, for example one already moved away by the first.
    if (size != 100) failure = EngineFailure{"the payload changed"};
    if (++*sends <= superseded_sends) failure = EngineFailure{"prepared live session is no longer current", true};
    return sent_after(send_takes, std::move(failure));
  }
  static bool superseded(const EngineFailure& failure) { return failure.superseded; }

  static Task<std::expected<int, EngineFailure>> prepared_after(Duration takes, std::optional<EngineFailure> fails,
                                                                int size) {
    // Time passes before a failure as well, so a superseded attempt costs its full second in the
    // expected end times.
    co_await rt::sleep(takes);
    if (fails) co_return std::unexpected(std::move(*fails));
    co_return size;
  }
  static Task<std::expected<CircuitId, EngineFailure>> sent_after(Duration takes, std::optional<EngineFailure> fails) {
    co_await rt::sleep(takes);
    if (fails) co_return std::unexpected(std::move(*fails));
    co_return CircuitId::generate();
  }
};

enum class SendAct { CancelPool, CancelBoth };

struct SendRow {
  const char* name;
  FakeEngine engine;
  std::optional<std::pair<Duration, SendAct>> event;
  const char* outcome;
  Duration ended_at;
  int prepares;
  int sends;
};

// Performs one complete send and returns its outcome with the time it took; the row is held by
// reference, so it must outlive the run.
Task<std::pair<std::string, Duration>> run_send(const SendRow& row) {
  const Instant start = rt::now();
  auto handle = HomeAuthorizationHandle::create(admission(), endpoint(start + 1h, 1), true, rt::clock());
  rt::CancellationToken pool_cancellation;
  // The lambda captures nothing and takes everything as parameters. The closure is gone after this
  // statement, while the parameters are copied into the coroutine's frame and stay valid for the
  // spawned task.
  rt::JoinHandle<void> canceller = rt::spawn([](std::optional<std::pair<Duration, SendAct>> event,
                                                rt::CancellationToken pool, HomeAuthorizationHandle authorization,
                                                Instant at) -> Task<void> {
    if (!event) co_return;
    co_await rt::sleep_until(at + event->first);
    // Both cancellations happen without a suspension between them, so the send finds both in place
    // when it next runs and has to choose which error to report.
    if (event->second == SendAct::CancelBoth) authorization.cancel();
    pool.cancel();
  }(row.event, pool_cancellation, handle, start));
  auto guard = co_await handle.begin_send();
  std::vector<std::uint8_t> payload(100, 1);
  // The guard moves into the send, which holds the authorization's drain back until the send is
  // over.
  auto sending = send_home_data(row.engine, pool_cancellation, "peer", std::move(*guard), std::move(payload));
  auto sent = co_await sending;
  // Measured before the drain check, so that check cannot affect the reported time.
  const Duration ended = rt::now() - start;
  // The guard went with the send: a drain completes at once.
  auto drained = handle.drain();
  // With a limit of zero the drain has to complete without waiting, which fails if a guard is
  // still held somewhere.
  auto drain_result = co_await rt::timeout(0s, std::move(drained));
  EXPECT_TRUE(drain_result.has_value());
  canceller.abort();
  co_return std::pair{text_of(sent), ended};
}

// Each step gets its own 30 s: 25 s + 28 s = 53 s passes although the sum exceeds one limit, while
// a send of 31 s after a prepare of 1 s is cut off at 1 s + 30 s = 31 s. One repeat is allowed: a
// first send that is superseded costs 1 + 1 + 1 + 1 = 4 s with two prepares and two sends.
TEST(SendHomeData, PreparesAndSendsEachStepUnderItsOwnLimit) {
  auto engine = [](Duration prepare, Duration send, std::optional<std::string> fails = std::nullopt) {
    FakeEngine made;
    made.prepare_takes = prepare;
    made.send_takes = send;
    made.prepare_fails = std::move(fails);
    return made;
  };
  const auto superseded = [](int at_prepare, int at_send) {
    FakeEngine made;
    made.superseded_prepares = at_prepare;
    made.superseded_sends = at_send;
    return made;
  };
  const std::vector<SendRow> rows = {
      {"prepared and sent", engine(1s, 2s), std::nullopt, "sent", 3s, 1, 1},
      {"a prepare of 25 s leaves the send a fresh limit", engine(25s, 28s), std::nullopt, "sent", 53s, 1, 1},
      {"a send that takes longer than 30 s", engine(1s, 31s), std::nullopt, READMISSION_TEXT, 31s, 1, 1},
      {"an engine error ends it without a send", engine(1s, 1s, "no verified route"), std::nullopt,
       "mesh transport error: circuit-only delivery failed closed: no verified route", 1s, 1, 0},
      {"the service stopping ends it", engine(1s, 10s), std::pair{5s, SendAct::CancelPool},
       "service state error: VPN send cancelled", 5s, 1, 1},
      {"a cancelled authorization wins over the service stopping", engine(1s, 10s), std::pair{5s, SendAct::CancelBoth},
       READMISSION_TEXT, 5s, 1, 1},
      // The device reconnected while its answer was on the way: the answer goes on the new
      // peer session at once, the whole payload again.
      {"a packet superseded at its send is prepared again and sent", superseded(0, 1), std::nullopt, "sent", 4s, 2, 2},
      {"a packet superseded while it was prepared is prepared again", superseded(1, 0), std::nullopt, "sent", 3s, 2, 1},
      {"superseded twice: the second failure is final", superseded(0, 2), std::nullopt,
       "mesh transport error: circuit-only delivery failed closed: prepared live session is no longer current", 4s, 2,
       2},
  };
  for (const SendRow& row : rows) {
    SCOPED_TRACE(row.name);
    // The lambda refers to the row, which is fine because the virtual run finishes before the loop
    // moves on.
    const auto [outcome, ended] = test_support::run_on_virtual_clock([&row] { return run_send(row); });
    EXPECT_EQ(outcome, row.outcome);
    EXPECT_EQ(ended, row.ended_at);
    // A prepare that fails for good must leave the send count at 0, which the outcome text alone
    // would not show.
    EXPECT_EQ(*row.engine.prepares, row.prepares);
    EXPECT_EQ(*row.engine.sends, row.sends);
  }
}

// --- draining ---

TEST(HomeAuthorizationDrain, WaitsForEveryGuardAndRefusesNewOnes) {
  struct Seen {
    bool drained_at_once_without_sends;
    std::string send_after_drain;
    // Checked twice, once with both guards held and once with only the second, and true only if
    // the drain was still waiting both times.
    bool drain_waited_for_guard;
    bool drain_done_after_guard;
    std::string send_during_drain;
  };
  const Seen seen = test_support::run_on_virtual_clock([]() -> Task<Seen> {
    Seen seen{};
    const Instant start = rt::now();
    // One authorization has no sends and shows the immediate case; a second one below is drained
    // while two guards are held.
    auto idle = HomeAuthorizationHandle::create(admission(), endpoint(start + 1h, 1), true, rt::clock());
    auto idle_drain = idle.drain();
    auto idle_drained = co_await rt::timeout(0s, std::move(idle_drain));
    seen.drained_at_once_without_sends = idle_drained.has_value();
    // The authorization was neither cancelled nor has it expired at this point, so the refusal
    // comes from the drain alone.
    auto after_drain = co_await idle.begin_send();
    seen.send_after_drain = text_of(after_drain);

    auto busy = HomeAuthorizationHandle::create(admission(), endpoint(start + 1h, 1), true, rt::clock());
    auto first_guard = co_await busy.begin_send();
    auto second_guard = co_await busy.begin_send();
    // The optionals let each guard be released at a chosen moment. The results they were moved
    // from stay in scope, and the drain below completes all the same, so a moved-from guard does
    // not count as held.
    std::optional<HomeSendGuard> guard(std::move(first_guard.value()));
    std::optional<HomeSendGuard> second(std::move(second_guard.value()));
    // Runs as its own task so that this coroutine can go on holding the guards.
    rt::JoinHandle<void> draining = rt::spawn(busy.drain());
    // Long enough for the drain to have started, yet well within the 60 s lifetime, so the refusal
    // that follows cannot be an expiry.
    co_await rt::sleep(10s);
    seen.drain_waited_for_guard = !draining.is_finished();
    auto during_drain = co_await busy.begin_send();
    seen.send_during_drain = text_of(during_drain);
    guard.reset();
    // Gives the drain a turn to run after the first release; without it the next check would pass
    // even if one release were enough to end the drain.
    co_await rt::yield_now();
    seen.drain_waited_for_guard = seen.drain_waited_for_guard && !draining.is_finished();
    second.reset();
    // The limit turns a drain that does not end into a failed check instead of a test that hangs.
    auto drained = co_await rt::timeout(1s, std::move(draining));
    seen.drain_done_after_guard = drained.has_value();
    co_return seen;
  });
  EXPECT_TRUE(seen.drained_at_once_without_sends);
  EXPECT_EQ(seen.send_after_drain, READMISSION_TEXT);
  EXPECT_TRUE(seen.drain_waited_for_guard);
  EXPECT_EQ(seen.send_during_drain, READMISSION_TEXT);
  EXPECT_TRUE(seen.drain_done_after_guard);
}

}  // namespace mesh_vpn::home_authorization::send_test
