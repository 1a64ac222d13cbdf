// The report task's schedule on the virtual clock, around scripted report outcomes: when
// each report is made after failures, pending relays, accepted answers, lease and registry
// changes, and how the task ends.

#include <gtest/gtest.h>

#include <deque>

#include "mesh/host_reporting/report.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "test_support/runtime.hpp"

namespace mesh_vpn::mesh::host_reporting {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;
using Kind = ReportOutcome::Kind;

// Plays the outcomes in order (then Accepted) and notes the instant of every report.
struct ScriptedReports {
  std::deque<Kind> outcomes;
  std::vector<platform::Instant> made;

  ReportStep step() {
    return [this]() -> rt::Task<ReportOutcome> {
      made.push_back(rt::now());
      ReportOutcome outcome;
      outcome.kind = outcomes.empty() ? Kind::Accepted : outcomes.front();
      if (!outcomes.empty()) outcomes.pop_front();
      if (outcome.kind == Kind::Failed) outcome.error = VpnError::state("Vantorel host report request failed");
      co_return outcome;
    };
  }
  // Seconds between consecutive reports.
  std::vector<long> gaps() const {
    std::vector<long> seconds;
    for (std::size_t i = 1; i < made.size(); ++i) {
      seconds.push_back(std::chrono::duration_cast<std::chrono::seconds>(made[i] - made[i - 1]).count());
    }
    return seconds;
  }
};

struct ScheduleSignals {
  std::pair<rt::watch::Sender<std::uint64_t>, rt::watch::Receiver<std::uint64_t>> registry =
      rt::watch::channel<std::uint64_t>(0);
  std::pair<rt::watch::Sender<std::uint64_t>, rt::watch::Receiver<std::uint64_t>> leases =
      rt::watch::channel<std::uint64_t>(0);
  rt::CancellationToken token;
};

std::vector<long> gaps_of(std::deque<Kind> outcomes, std::size_t reports) {
  return test_support::run_on_virtual_clock([&]() -> rt::Task<std::vector<long>> {
    ScriptedReports script;
    script.outcomes = std::move(outcomes);
    ScheduleSignals signals;
    auto task = rt::spawn(run_reports(script.step(), signals.registry.second, signals.leases.second, signals.token));
    const platform::Instant start = rt::now();
    while (script.made.size() < reports) co_await rt::sleep(1s);
    EXPECT_EQ(script.made.front(), start);  // the first report at once
    signals.token.cancel();
    auto ended = co_await std::move(task);
    EXPECT_TRUE(ended && *ended);
    co_return script.gaps();
  });
}

TEST(HostReportSchedule, DelaysGrowAfterFailuresAndWhileRelaysArePending) {
  using V = std::vector<long>;
  EXPECT_EQ(gaps_of({Kind::Failed, Kind::Failed, Kind::Failed, Kind::Failed, Kind::Failed, Kind::Failed, Kind::Accepted,
                     Kind::Failed},
                    9),
            (V{5, 10, 20, 40, 60, 60, 60, 5}));
  EXPECT_EQ(gaps_of({Kind::AcceptedPending, Kind::AcceptedPending, Kind::AcceptedPending, Kind::AcceptedPending,
                     Kind::AcceptedPending, Kind::AcceptedPending, Kind::Accepted, Kind::AcceptedPending},
                    9),
            (V{5, 10, 20, 40, 60, 60, 60, 5}));
  // A registry change seen by the report is reported again at once and resets the retry delay.
  EXPECT_EQ(gaps_of({Kind::Failed, Kind::Failed, Kind::RegistryChanged, Kind::Failed}, 5), (V{5, 10, 0, 5}));
}

TEST(HostReportSchedule, LeaseAndRegistryChangesBringTheNextReportForward) {
  test_support::run_on_virtual_clock([]() -> rt::Task<void> {
    ScriptedReports script;
    ScheduleSignals signals;
    auto task = rt::spawn(run_reports(script.step(), signals.registry.second, signals.leases.second, signals.token));
    co_await rt::sleep(10s);  // the first report is accepted: the next is 60 s away
    signals.leases.first.send_replace(1);
    co_await rt::sleep(10s);
    EXPECT_EQ(script.made.size(), 2u);
    EXPECT_EQ(script.gaps().back(), 15);  // 10 s + 5 s
    co_await rt::sleep(53s);              // the next report (at 75 s) is due in 2 s
    signals.leases.first.send_replace(2);
    co_await rt::sleep(3s);
    EXPECT_EQ(script.made.size(), 3u);
    EXPECT_EQ(script.gaps().back(), 60);
    co_await rt::sleep(29s);
    signals.registry.first.send_replace(1);  // the next would be 60 s away: now instead
    co_await rt::sleep(1ms);
    EXPECT_EQ(script.made.size(), 4u);
    EXPECT_EQ(script.gaps().back(), 30);
    signals.token.cancel();
    auto ended = co_await std::move(task);
    EXPECT_TRUE(ended && *ended);
  });
}

TEST(HostReportSchedule, EndsWithAnErrorWhenAChangeSignalCloses) {
  test_support::run_on_virtual_clock([]() -> rt::Task<void> {
    for (const bool leases : {true, false}) {
      ScriptedReports script;
      ScheduleSignals signals;
      auto task = rt::spawn(run_reports(script.step(), signals.registry.second, signals.leases.second, signals.token));
      co_await rt::sleep(1s);
      if (leases) {
        auto closing = std::move(signals.leases.first);
      } else {
        auto closing = std::move(signals.registry.first);
      }
      auto ended = co_await std::move(task);
      EXPECT_TRUE(ended && !*ended);
      if (ended && !*ended) {
        EXPECT_EQ(to_string(ended->error()), leases ? "service state error: Vantorel reporting change channel closed"
                                                    : "service state error: Vantorel device registry change channel closed");
      }
    }
  });
}

}  // namespace
}  // namespace mesh_vpn::mesh::host_reporting
