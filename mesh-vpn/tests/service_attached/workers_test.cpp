// The attached service's worker set on the virtual clock: what ends a running service and
// with which outcome, how stopping gives every worker its own bounded wait before it aborts
// the rest, and which failure the service returns when several steps of its end failed.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "service/attached/workers.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/runtime.hpp"

namespace mesh_vpn::service::attached {
namespace attached_workers_test {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

// What a scripted worker does.
enum class Script {
  Succeeds,        // ends with success at once
  Fails,           // ends with the error "worker broke" at once
  Throws,          // ends abnormally
  Aborted,         // is aborted before it ends
  StopsWhenAsked,  // ends with success when the workers' token fires
  IgnoresCancel,   // never ends on its own
};

// Both parameters are taken by value because the task runs after the call that made it has
// returned.
rt::Task<VpnResult<void>> scripted(Script script, rt::CancellationToken token) {
  switch (script) {
    case Script::Succeeds: co_return VpnResult<void>();
    case Script::Fails: co_return std::unexpected(VpnError::mesh("worker broke"));
    // The exception leaves through the task, so whoever joins the worker gets a join error instead
    // of a VpnResult.
    case Script::Throws: throw std::runtime_error("worker threw");
    case Script::StopsWhenAsked:
    // Runs the same code as StopsWhenAsked; what makes it an aborted worker is the test calling
    // abort() on its handle.
    case Script::Aborted: {
      auto cancelled = token.cancelled();
      co_await std::move(cancelled);
      co_return VpnResult<void>();
    }
    case Script::IgnoresCancel: {
      // Far longer than any wait in these tests and deaf to the token; on the virtual clock the 24
      // hours cost no real time.
      auto sleeping = rt::sleep(24h);
      co_await std::move(sleeping);
      co_return VpnResult<void>();
    }
  }
  co_return VpnResult<void>();
}

// Turns an outcome into text so that success and each error can be compared as plain strings.
std::string outcome_text(const VpnResult<void>& outcome) {
  return outcome ? "success" : to_string(outcome.error());
}

struct WaitCase {
  const char* name;
  std::vector<Script> workers;
  bool cancelled_first;  // the service is cancelled before the wait looks
  std::string expected;
};

TEST(AttachedWorkers, TheFirstWorkerToEndOrTheServiceCancellationDecidesTheOutcome) {
  // Workers are meant to run until the service is cancelled, so even one that ends with success is
  // reported as an error, under this text.
  const std::string stopped = to_string(VpnError::state(std::string(WORKER_STOPPED_TEXT)));
  const std::vector<WaitCase> cases = {
      {"cancellation wins over a worker that ended", {Script::Succeeds}, true, "success"},
      {"cancellation wins over a failed worker", {Script::Fails}, true, "success"},
      {"a worker that ends with success", {Script::Succeeds, Script::StopsWhenAsked}, false, stopped},
      {"a worker's own error",
       {Script::StopsWhenAsked, Script::Fails},
       false,
       to_string(VpnError::mesh("worker broke"))},
      {"no workers at all", {}, false, to_string(VpnError::state(std::string(WORKERS_DISAPPEARED_TEXT)))},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const std::string got = test_support::run_on_virtual_clock([&]() -> rt::Task<std::string> {
      rt::CancellationToken service;
      // As a child, this token fires when the service is cancelled, yet cancelling it alone leaves
      // the service token untouched.
      const rt::CancellationToken token = service.child_token();
      WorkerSet workers;
      for (Script script : row.workers) workers.spawn(scripted(script, token));
      if (row.cancelled_first) {
        // Lets the workers run to their end before the cancellation, so the wait finds both ready
        // at once. With a worker that fails, the "worker broke" error is already there and the
        // expected outcome is still "success".
        auto settling = rt::sleep(1ms);
        co_await std::move(settling);
        service.cancel();
      }
      auto waiting = wait_for_workers(workers, service);
      auto outcome = co_await std::move(waiting);
      // The outcome is already taken, so this only releases workers still waiting on the token and
      // lets stop_workers join them without running into its time limit.
      token.cancel();
      auto stopping = stop_workers(workers);
      co_await std::move(stopping);
      co_return outcome_text(outcome);
    });
    EXPECT_EQ(got, row.expected);
  }
}

TEST(AttachedWorkers, AWorkerThatEndedAbnormallyOrWasAbortedFailsTheServiceWithItsJoinError) {
  for (Script script : {Script::Throws, Script::Aborted}) {
    const std::string got = test_support::run_on_virtual_clock([&]() -> rt::Task<std::string> {
      rt::CancellationToken service;
      WorkerSet workers;
      auto handle = workers.spawn(scripted(script, service.child_token()));
      // The service is not cancelled in this test, so the abort is the only thing that can end
      // this worker.
      if (script == Script::Aborted) handle.abort();
      auto waiting = wait_for_workers(workers, service);
      auto outcome = co_await std::move(waiting);
      co_return outcome_text(outcome);
    });
    const std::string prefix = to_string(VpnError::state(std::string(WORKER_FAILED_TEXT)));
    // Finding the prefix at position 0 means that the text starts with it. The rest comes from the
    // join error, and only its presence is checked.
    EXPECT_EQ(got.rfind(prefix, 0), 0U) << got;
    EXPECT_GT(got.size(), prefix.size()) << "the join error's text follows";
  }
}

// A worker that takes `delay` to stop once asked, and says whether it got to finish.
rt::Task<VpnResult<void>> slow_to_stop(rt::CancellationToken token, platform::Duration delay,
                                       std::shared_ptr<bool> finished) {
  auto cancelled = token.cancelled();
  co_await std::move(cancelled);
  // The flag is set only after this sleep, so a worker aborted while sleeping leaves it false.
  auto sleeping = rt::sleep(delay);
  co_await std::move(sleeping);
  *finished = true;
  co_return VpnResult<void>();
}

TEST(AttachedWorkers, StoppingGivesEachWorkerItsOwnWaitAndAbortsOneThatIgnoresCancellation) {
  test_support::CapturedLog log("off,mesh_vpn::service::attached=warn");
  test_support::run_on_virtual_clock([&]() -> rt::Task<void> {
    rt::CancellationToken token;
    WorkerSet workers;
    // 2 s and then 4 s after the cancellation: one 3 s deadline for all would cut the second.
    auto first = std::make_shared<bool>(false);
    auto second = std::make_shared<bool>(false);
    // The first worker ends at 2 s and the second at 4 s. Counted from the first one's end, the
    // second needs only 2 s more, which fits into a fresh 3 s wait.
    workers.spawn(slow_to_stop(token, 2s, first));
    workers.spawn(slow_to_stop(token, 4s, second));
    token.cancel();
    const platform::Instant began = rt::now();
    auto stopping = stop_workers(workers);
    co_await std::move(stopping);
    EXPECT_TRUE(*first);
    EXPECT_TRUE(*second);
    // The virtual clock moves only as far as the sleeps need, so the elapsed time can be compared
    // exactly.
    EXPECT_EQ(rt::now() - began, platform::Duration(4s));
    EXPECT_TRUE(workers.empty());

    // One worker that never ends: aborted once a single 3 s wait runs out.
    rt::CancellationToken again;
    auto stubborn = std::make_shared<bool>(false);
    workers.spawn(scripted(Script::IgnoresCancel, again));
    workers.spawn(slow_to_stop(again, 24h, stubborn));
    again.cancel();
    const platform::Instant second_began = rt::now();
    auto aborting = stop_workers(workers);
    co_await std::move(aborting);
    // Neither worker stops, yet only one wait passes, 3 s and not 6: when it runs out, all
    // remaining workers are aborted together.
    EXPECT_EQ(rt::now() - second_began, platform::Duration(WORKER_STOP_WAIT));
    EXPECT_FALSE(*stubborn);
    EXPECT_TRUE(workers.empty());
  });
  // Covers both rounds, so neither the two clean stops nor the two aborts may leave a warning.
  EXPECT_TRUE(log.lines().empty()) << "aborted workers and workers' own results are not logged";
}

TEST(AttachedWorkers, AWorkerThatCannotBeJoinedWhileStoppingIsLogged) {
  test_support::CapturedLog log("off,mesh_vpn::service::attached=warn");
  test_support::run_on_virtual_clock([&]() -> rt::Task<void> {
    rt::CancellationToken token;
    WorkerSet workers;
    // Both workers end by themselves, but only the one that throws cannot be joined. The other
    // returns an ordinary error, which is not logged, so exactly one line is expected.
    workers.spawn(scripted(Script::Throws, token));
    workers.spawn(scripted(Script::Fails, token));
    token.cancel();
    auto stopping = stop_workers(workers);
    co_await std::move(stopping);
  });
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1U);
  // Only the start of the line is compared, since what follows "error=" is the join error's own
  // text.
  EXPECT_EQ(lines[0].rfind("WARN mesh_vpn::service::attached VPN worker shutdown failed error=", 0), 0U)
      << lines[0];
}

TEST(AttachedWorkers, ARetirementFailureWinsOverAForwarderFailureWhichWinsOverTheOutcome) {
  // A default-constructed result holds success.
  const VpnResult<void> ok;
  const VpnResult<void> outcome_error = std::unexpected(VpnError::mesh("outcome"));
  const VpnResult<void> retirement_error = std::unexpected(VpnError::state("retirement"));
  const VpnResult<void> forwarder_error = std::unexpected(VpnError::state("forwarders"));
  struct Row {
    VpnResult<void> outcome, retirement, forwarders;
    std::string expected;
  };
  // Each error has its own text, so the expected string shows which step won. In the fifth row all
  // three failed and "retirement" must come back; in the third, without a retirement error,
  // "forwarders" beats "outcome".
  const std::vector<Row> rows = {
      {ok, ok, ok, "success"},
      {outcome_error, ok, ok, outcome_text(outcome_error)},
      {outcome_error, ok, forwarder_error, outcome_text(forwarder_error)},
      {ok, ok, forwarder_error, outcome_text(forwarder_error)},
      {outcome_error, retirement_error, forwarder_error, outcome_text(retirement_error)},
      {ok, retirement_error, ok, outcome_text(retirement_error)},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(outcome_text(service_result(row.outcome, row.retirement, row.forwarders)), row.expected);
  }
}

}  // namespace attached_workers_test
}  // namespace mesh_vpn::service::attached
