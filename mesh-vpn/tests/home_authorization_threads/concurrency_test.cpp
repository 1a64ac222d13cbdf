// The Home authorization used from several threads at once (these run under ThreadSanitizer):
// a Replace draining an authorization while a guarded send is in flight, a wait cancelled in
// the middle of its operation, results that race the cancellation, and the synchronous
// operations side by side.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "home_authorization/home_send.hpp"
#include "../home_authorization/authorization_fixtures.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"

namespace mesh_vpn::home_authorization::concurrency_test {

using namespace testing;
namespace rt = platform::runtime;

// Races tasks and plain threads on one HomeAuthorizationHandle per round, over many short rounds,
// and checks what state each round leaves behind. The first three tests coordinate through the
// counters of an OperationProbe: one side raises `started` or `parked`, and the other waits for
// that number before it drains, cancels or releases, so the interruption falls while the work is
// suspended. Their endpoints are given a time an hour ahead, far beyond the length of a round. The
// last test has no such ordering and lets four threads call one handle until a flag stops them.
constexpr int ROUNDS = 200;

// Spins (giving the thread away) until `condition` holds; fails the test after 10 s.
template <class Condition>
bool eventually(Condition condition) {
  // The steady clock keeps the ten seconds independent of changes to the wall clock. The condition
  // is tested ahead of the deadline on each pass, so one that already holds returns true without a
  // wait.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    // Running out of time just returns false and records no gtest failure here; the callers use
    // the result to decide whether to go on.
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

// The engine's error type. Its one value here, "never", is made behind an await that nothing
// completes, so that text in a send result would mean the stalled send had run on.
struct EngineStall {
  std::string text;
};
std::string to_string(const EngineStall& stall) { return stall.text; }

// A network engine whose send never finishes by itself; it marks when it is in flight and
// holds the probe while its frame exists.
struct StalledEngine {
  // Not owned: the probe must outlive every frame made from this engine. The test keeps it outside
  // block_on and awaits all sends before the round ends.
  OperationProbe* probe;

  Task<std::expected<int, EngineStall>> prepare_live_session(std::string, std::vector<std::uint8_t>) const {
    return prepared();
  }
  // Hands the probe itself to a static coroutine, so the suspended frame holds no pointer to this
  // engine object, which may be moved or destroyed meanwhile.
  Task<std::expected<CircuitId, EngineStall>> send_prepared_live_session_oneshot(int) const { return stalled(*probe); }
  static bool superseded(const EngineStall&) { return false; }

  static Task<std::expected<int, EngineStall>> prepared() { co_return 1; }
  static Task<std::expected<CircuitId, EngineStall>> stalled(OperationProbe& probe) {
    // Must come before `started` goes up: whoever then reads 3 knows that all three frames already
    // hold the probe.
    ProbeLife life(probe);
    probe.started.fetch_add(1);
    // The Notify is a temporary nobody else can reach, and it lives in the frame until the await
    // ends. The send can therefore end only by having its frame destroyed.
    co_await rt::Notify().notified();
    co_return std::unexpected(EngineStall{"never"});
  }
};

TEST(HomeAuthorizationThreads, AReplaceDrainReturnsOnlyOnceTheInFlightSendsAreGone) {
  rt::Runtime runtime = rt::Runtime::multi_thread({.worker_threads = 4});
  for (int round = 0; round < ROUNDS; ++round) {
    OperationProbe probe;
    struct Outcome {
      // Starts at -1, so an outcome that was never filled in cannot pass the check for 0.
      int alive_when_drained = -1;
      std::vector<std::string> send_results;
    };
    const Outcome outcome = runtime.block_on([](OperationProbe& sends_probe) -> Task<Outcome> {
      Outcome outcome;
      auto handle = HomeAuthorizationHandle::create(admission(), endpoint(rt::now() + std::chrono::hours(1), 1), true,
                                                    rt::clock());
      rt::CancellationToken pool;
      std::vector<rt::JoinHandle<std::string>> sends;
      for (int k = 0; k < 3; ++k) {
        // The lambda captures nothing and takes all it needs as arguments. The closure is
        // destroyed at the end of this statement while the task may still run; arguments are kept
        // in the coroutine frame, captures are not.
        sends.push_back(rt::spawn([](HomeAuthorizationHandle authorization, rt::CancellationToken pool_token,
                                     OperationProbe& engine_probe) -> Task<std::string> {
          auto guard = co_await authorization.begin_send();
          if (!guard) co_return to_string(guard.error());
          std::vector<std::uint8_t> payload(64, 7);
          // The guard moves into the send, so how long it is held depends on the send's own
          // lifetime and not on this task's scope.
          auto sending = send_home_data(StalledEngine{&engine_probe}, pool_token, "peer", std::move(*guard),
                                        std::move(payload));
          auto sent = co_await sending;
          co_return sent ? std::string("sent") : to_string(sent.error());
        }(handle, pool, sends_probe)));
      }
      // Replace: once the sends are in flight, the predecessor is drained on another worker.
      rt::JoinHandle<int> replace =
          rt::spawn([](HomeAuthorizationHandle predecessor, OperationProbe& engine_probe) -> Task<int> {
            while (engine_probe.started.load() < 3) co_await rt::yield_now();
            // `alive` is read straight after the drain in the same task. A drain that returned
            // early would leave one of the stalled frames counted, giving a number from 1 to 3.
            co_await predecessor.drain();
            co_return engine_probe.alive.load();
          }(handle, sends_probe));
      // Awaited before the sends are joined, so the number comes from the moment the drain
      // returned and not from the later joins.
      auto drained = co_await replace;
      outcome.alive_when_drained = drained.value();
      for (auto& send : sends) {
        auto result = co_await send;
        outcome.send_results.push_back(result.value());
      }
      // The checks wait until block_on has returned, because the ASSERT macros contain a plain
      // return, which a coroutine may not have.
      co_return outcome;
    }(probe));
    ASSERT_EQ(outcome.alive_when_drained, 0) << "round " << round;  // no send step still holds its guard
    for (const std::string& result : outcome.send_results) {
      ASSERT_EQ(result, READMISSION_TEXT) << "round " << round;
    }
  }
}

TEST(HomeAuthorizationThreads, AWaitCancelledFromAnotherThreadDropsItsOperation) {
  rt::Runtime runtime = rt::Runtime::multi_thread({.worker_threads = 2});
  for (int round = 0; round < ROUNDS; ++round) {
    OperationProbe probe;
    auto handle = runtime.block_on([]() -> Task<HomeAuthorizationHandle> {
      co_return HomeAuthorizationHandle::create(admission(), endpoint(rt::now() + std::chrono::hours(1), 1), true,
                                                rt::clock());
    }());
    // Cancels from outside the runtime, and only once the operation is parked, so the wait is
    // really interrupted and not refused at its start. The thread refers to locals of this round
    // and is joined before they go.
    std::thread canceller([&] {
      if (eventually([&] { return probe.parked.load() == 1; })) handle.cancel();
    });
    const VpnResult<int> result = runtime.block_on([](HomeAuthorizationHandle authorization,
                                                      OperationProbe& operation_probe) -> Task<VpnResult<int>> {
      // Nobody else holds this Notify, so the operation is never released and the cancellation is
      // the only way out of the wait.
      auto operation = released_answer(rt::Notify(), operation_probe, 7);
      auto waiting = authorization.wait_live(std::move(operation));
      auto waited = co_await waiting;
      // `waiting` still exists here, so a count of 0 shows that the wait itself destroyed the
      // operation, without help from the end of the scope.
      EXPECT_EQ(operation_probe.alive.load(), 0);
      co_return waited;
    }(handle, probe));
    canceller.join();
    ASSERT_FALSE(result.has_value());
    ASSERT_EQ(to_string(result.error()), READMISSION_TEXT);
    ASSERT_EQ(probe.finished.load(), 0);
  }
}

// A result that becomes ready around the cancellation is returned exactly when the
// operation ran; one that becomes ready after the cancellation never is.
TEST(HomeAuthorizationThreads, AResultRacingTheCancellationIsReturnedOnlyIfTheOperationRan) {
  rt::Runtime runtime = rt::Runtime::multi_thread({.worker_threads = 2});
  int returned = 0;
  for (int round = 0; round < 2 * ROUNDS; ++round) {
    // Even rounds cancel and then release, so they must end in an error. Odd rounds release first
    // and may end either way.
    const bool cancel_first = round % 2 == 0;
    OperationProbe probe;
    rt::Notify release;
    auto handle = runtime.block_on([]() -> Task<HomeAuthorizationHandle> {
      co_return HomeAuthorizationHandle::create(admission(), endpoint(rt::now() + std::chrono::hours(1), 1), true,
                                                rt::clock());
    }());
    std::thread racer([&] {
      // Once the operation waits: both events then come while the wait is parked or
      // about to look at them.
      if (!eventually([&] { return probe.parked.load() == 1; })) return;
      if (cancel_first) handle.cancel();
      release.notify_one();
      if (!cancel_first) handle.cancel();
    });
    const VpnResult<int> result = runtime.block_on([](HomeAuthorizationHandle authorization, rt::Notify operation_release,
                                                      OperationProbe& operation_probe) -> Task<VpnResult<int>> {
      auto operation = released_answer(operation_release, operation_probe, 7);
      auto waiting = authorization.wait_live(std::move(operation));
      co_return co_await waiting;
    }(handle, release, probe));
    racer.join();
    // Holds for both orders: a value without a finished operation would be made up, and a finished
    // operation without a value would be a lost result.
    ASSERT_EQ(result.has_value(), probe.finished.load() == 1) << "round " << round;
    if (cancel_first) {
      ASSERT_FALSE(result.has_value()) << "round " << round;
    }
    if (result) ++returned;
  }
  // Recorded but not checked, since it depends on timing. Only the 200 odd rounds can add to it,
  // so it lies between 0 and 200.
  RecordProperty("results_returned", returned);
}

// The synchronous operations from several threads at once while the clock runs.
TEST(HomeAuthorizationThreads, SynchronousOperationsSideBySide) {
  const platform::Clock& clock = platform::system_clock();
  const AuthenticatedEndpoint first = endpoint(clock.now() + std::chrono::hours(1), 1);
  auto handle = HomeAuthorizationHandle::create(admission(), first, true, clock);
  auto pool = std::make_shared<FakeEndpointPool>();
  auto received = handle.for_received(pool, "peer", first).value();
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    // Both calls must go on succeeding while the next thread binds other endpoints to the same
    // handle.
    while (!stop.load()) {
      EXPECT_TRUE(handle.refresh().has_value());
      EXPECT_TRUE(handle.activate().has_value());
    }
  });
  threads.emplace_back([&] {
    // `k` wraps from 255 to 0, and as 256 is a multiple of 4 the second argument keeps cycling
    // through 0, 1, 2, 3 without a jump. The results are discarded: this thread is there for
    // contention.
    for (std::uint8_t k = 0; !stop.load(); ++k) {
      (void)handle.bind_endpoint(endpoint(clock.now() + std::chrono::hours(1), static_cast<std::uint8_t>(k % 4)));
      (void)received.ensure_live();
    }
  });
  for (int observers = 0; observers < 2; ++observers) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        auto observation = handle.begin_dns_observation(HomeDnsQueryTransport::Tcp);
        // Inside the lambda a failed ASSERT ends this observer thread alone; the others run until
        // `stop`.
        ASSERT_TRUE(observation.has_value());
        EXPECT_TRUE(std::move(*observation).finish({0, false, std::nullopt}).has_value());
        EXPECT_TRUE(handle.dns_observation_snapshot().has_value());
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  stop.store(true);
  for (auto& thread : threads) thread.join();
  // Read after the joins, when no observation is under way. The observers may interleave in many
  // ways, so only bounds are checked, not exact numbers.
  const auto latest = handle.dns_observation_snapshot().value();
  ASSERT_TRUE(latest.has_value());
  EXPECT_GE(latest->sequence, 1u);
  EXPECT_LE(latest->sequence, latest->query_ordinal);
}

}  // namespace mesh_vpn::home_authorization::concurrency_test
