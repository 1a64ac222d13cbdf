// The download pacing budget: the effective policy over relays, the token bucket's
// arithmetic on a manual clock, and admissions that wait on the shared deadline scheduler
// on a virtual clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "korvane_client_lib/download_pacing/budget.hpp"
#include "platform/runtime/join_set.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/co_assert.hpp"

namespace korvane_client_lib::download_pacing {
namespace {

using namespace std::chrono_literals;
namespace runtime = platform::runtime;
using runtime::Runtime;
using runtime::Task;
using Kind = ReceiveAdmission::Kind;

constexpr DownloadPacingBudget::RelayKey RELAY = 1;
constexpr DownloadPacingBudget::RelayKey OTHER_RELAY = 2;

ReceiveAdmission granted() { return {Kind::Granted}; }
ReceiveAdmission waits_until(platform::Instant at) { return {Kind::WaitUntil, at}; }

relay_lib::metrics::RelayMetrics& test_metrics() {
  static relay_lib::metrics::RelayMetrics metrics(platform::system_clock(), false);
  return metrics;
}

TEST(DownloadPacingBudget, AdmitsAtTheSmallestRateWithABurstOfAtMostOneWirePayload) {
  platform::ManualClock clock;
  DownloadPacingBudget budget(clock, test_metrics());
  const auto now = [&] { return clock.now(); };

  EXPECT_EQ(to_string(budget.try_admit_received(MAX_ADMISSION_BYTES + 1).error()),
            "received packet exceeds its admission limit");
  EXPECT_EQ(budget.try_admit_received(MAX_ADMISSION_BYTES)->kind, Kind::Unpaced);

  // A first policy fills the bucket with one second of traffic.
  budget.update_relay(RELAY, ManagedDownloadRate{1'000, 4'096});
  EXPECT_EQ(budget.try_admit_received(1'500), waits_until(now() + 500ms));
  EXPECT_EQ(budget.try_admit_received(1'000), granted());
  // Larger than one second of traffic: it waits until that much credit has gathered.
  EXPECT_EQ(budget.try_admit_received(5'000), waits_until(now() + 5s));
  clock.advance(5s);
  EXPECT_EQ(budget.try_admit_received(5'000), granted());

  // Reporting the same policy again changes nothing.
  const std::uint64_t revision = budget.policy_revision();
  budget.update_relay(RELAY, ManagedDownloadRate{1'000, 4'096});
  budget.update_relay(OTHER_RELAY, std::nullopt);
  EXPECT_EQ(budget.policy_revision(), revision);

  // Rate and work quantum are the minima over the relays, taken separately.
  budget.update_relay(RELAY, ManagedDownloadRate{2'000'000, 4'096});
  budget.update_relay(OTHER_RELAY, ManagedDownloadRate{500'000, 65'536});
  EXPECT_EQ(budget.effective_policy(), (ManagedDownloadRate{500'000, 4'096}));

  // Removing the slower relay raises the rate, but never creates credit.
  clock.advance(10s);
  EXPECT_EQ(budget.try_admit_received(500'000), granted());  // the bucket at this rate was full
  budget.update_relay(OTHER_RELAY, std::nullopt);
  EXPECT_EQ(budget.effective_policy(), (ManagedDownloadRate{2'000'000, 4'096}));
  EXPECT_EQ(budget.try_admit_received(2'000), waits_until(now() + 1ms));
}

TEST(DownloadPacingBudget, AFastFirstPolicyGrantsOneWirePayloadAndTheLastRelayGoingEndsPacing) {
  test_support::CapturedLog log("off,korvane_client_lib::throughput_diagnostics=info");
  platform::ManualClock clock;
  DownloadPacingBudget budget(clock, test_metrics());
  budget.update_relay(RELAY, ManagedDownloadRate{10'000'000, 1'024});
  EXPECT_EQ(budget.try_admit_received(MAX_ADMISSION_BYTES), granted());
  EXPECT_EQ(budget.try_admit_received(1)->kind, Kind::WaitUntil);
  budget.update_relay(RELAY, std::nullopt);
  EXPECT_EQ(budget.try_admit_received(MAX_ADMISSION_BYTES)->kind, Kind::Unpaced);
  // A new policy starts from a full bucket, not from credit kept across "no policy".
  budget.update_relay(RELAY, ManagedDownloadRate{1'000, 1'024});
  EXPECT_EQ(budget.try_admit_received(1'000), granted());

  const std::string id = platform::uuid::to_string(budget.budget_id());
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "INFO korvane_client_lib::throughput_diagnostics Effective bandwidth policy changed "
                      "direction=download budget_id=" + id +
                          " policy_revision=2 effective_bytes_per_second=none work_quantum_bytes=0");
}

TEST(DownloadPacingBudget, ARateOfZeroStallsReceivingUntilThePacketsDeadlineOrAPolicyChange) {
  auto runtime = Runtime::current_thread({.virtual_time = true});
  runtime.block_on([]() -> Task<void> {
    auto budget = std::make_unique<DownloadPacingBudget>(runtime::clock(), test_metrics());
    budget->update_relay(RELAY, ManagedDownloadRate{0, 1'024});
    EXPECT_EQ(budget->try_admit_received(1)->kind, Kind::AwaitPolicy);
    // The caller's deadline ends the wait: nothing is delivered in the meantime.
    const auto started = runtime::now();
    auto expired = co_await runtime::timeout(9s, budget->admit_received(100));
    EXPECT_FALSE(expired.has_value());
    EXPECT_EQ(runtime::now() - started, 9s);

    // A policy change lets the waiting admission through.
    auto admission = runtime::spawn(budget->admit_received(100));
    co_await runtime::sleep(3s);
    EXPECT_FALSE(admission.is_finished());
    budget->update_relay(RELAY, ManagedDownloadRate{1'000, 1'024});
    auto admitted = co_await std::move(admission);
    CO_ASSERT_TRUE(admitted.has_value());
    EXPECT_TRUE(admitted->has_value());

    // A budget that goes while an admission waits for a policy fails it.
    budget->update_relay(RELAY, ManagedDownloadRate{0, 1'024});
    auto orphaned = runtime::spawn(budget->admit_received(100));
    co_await runtime::sleep(1s);
    budget.reset();
    auto failed = co_await std::move(orphaned);
    CO_ASSERT_TRUE(failed.has_value());
    CO_ASSERT_TRUE(!failed->has_value());
    EXPECT_EQ(to_string(failed->error()), "recipient bandwidth policy changed during admission");
  }());
}

TEST(DownloadPacingBudget, WaitersShareOneSchedulerOfSixtyFourAndAPolicyChangeWakesThemAll) {
  auto runtime = Runtime::current_thread({.virtual_time = true});
  runtime.block_on([]() -> Task<void> {
    DownloadPacingBudget budget(runtime::clock(), test_metrics());
    budget.update_relay(RELAY, ManagedDownloadRate{1'000, 1'024});
    CO_ASSERT_TRUE(budget.try_admit_received(1'000)->kind == Kind::Granted);
    runtime::JoinSet<std::expected<void, DownloadPacingError>> waiting;
    for (int i = 0; i < 64; ++i) waiting.spawn(budget.admit_received(1'000));
    co_await runtime::yield_now();
    CO_ASSERT_EQ(budget.waiting(), 64u);
    auto refused = co_await budget.admit_received(1'000);
    CO_ASSERT_TRUE(!refused.has_value());
    EXPECT_EQ(to_string(refused.error()), "pacing deadline capacity is exhausted");

    // A much higher rate wakes them at once and lets them all through within 64 ms.
    const auto changed_at = runtime::now();
    budget.update_relay(RELAY, ManagedDownloadRate{1'000'000, 1'024});
    auto outcomes = co_await waiting.join_all();
    EXPECT_EQ(outcomes.size(), 64u);
    for (auto& outcome : outcomes) EXPECT_TRUE(outcome.has_value() && outcome->has_value());
    EXPECT_LE(runtime::now() - changed_at, 64ms);
    EXPECT_EQ(budget.waiting(), 0u);
  }());
}

TEST(PacingDeadlineScheduler, AnEarlierFollowerWakesTheLeaderAndAnAbandonedLeaderHandsOver) {
  auto runtime = Runtime::current_thread({.virtual_time = true});
  runtime.block_on([]() -> Task<void> {
    auto scheduler = std::make_shared<PacingDeadlineScheduler>();
    const auto start = runtime::now();
    auto never = []() -> Task<void> { co_await runtime::sleep(24h); };
    auto wait_as = [&](platform::Instant deadline) -> Task<platform::Duration> {
      auto waiter = scheduler->register_waiter(deadline);
      Task<void> event = never();
      (void)co_await scheduler->wait(*waiter, event);
      co_return runtime::now() - start;
    };
    // The leader sleeps until 10 s; a follower for 5 s makes it wake everybody at 5 s.
    auto leader = runtime::spawn(wait_as(start + 10s));
    co_await runtime::yield_now();
    auto follower = runtime::spawn(wait_as(start + 5s));
    EXPECT_EQ((co_await std::move(leader)).value(), 5s);
    EXPECT_EQ((co_await std::move(follower)).value(), 5s);

    // A leader dropped at its caller's deadline wakes the followers.
    auto abandoned = runtime::spawn(runtime::timeout(1s, wait_as(start + 30s)));
    co_await runtime::yield_now();
    auto orphan = runtime::spawn(wait_as(start + 60s));
    EXPECT_EQ((co_await std::move(orphan)).value(), 6s);
    (void)co_await std::move(abandoned);
    EXPECT_EQ(scheduler->waiter_count(), 0u);

    auto exhausted = std::make_shared<PacingDeadlineScheduler>(~std::uint64_t{0} - 1);
    auto last = exhausted->register_waiter(start);
    CO_ASSERT_TRUE(last.has_value());
    EXPECT_EQ(exhausted->register_waiter(start).error(), PacingDeadlineError::CounterExhausted);
    EXPECT_EQ(to_string(PacingDeadlineError::CounterExhausted), "pacing deadline counter is exhausted");
  }());
}

}  // namespace
}  // namespace korvane_client_lib::download_pacing
