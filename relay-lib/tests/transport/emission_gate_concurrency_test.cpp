// Many tasks on a multi-thread runtime reserving, shrinking, growing, starting, abandoning
// and releasing while the policy changes underneath them. Also run under ThreadSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/random.hpp"
#include "platform/runtime/join_set.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "eventually.hpp"
#include "relay_lib/transport/emission_gate.hpp"

namespace relay_lib::transport::emission_gate {
namespace {

using platform::runtime::JoinSet;
using platform::runtime::Runtime;
using platform::runtime::Task;
using namespace std::chrono_literals;

// Shared by tasks on several worker threads, so each field is atomic. `bound_exceeded` is only
// ever set, so one bad snapshot is remembered until the final check.
struct Tally {
  std::atomic<std::uint64_t> granted{0};
  std::atomic<std::uint64_t> refused{0};
  std::atomic<bool> bound_exceeded{false};
  std::atomic<bool> stop{false};
};

Task<void> churn(std::shared_ptr<EmissionGate> gate, std::shared_ptr<Tally> tally, int rounds) {
  for (int round = 0; round < rounds; ++round) {
    const std::uint64_t bytes = 1 + platform::random_below(16'384);
    const auto deadline = platform::runtime::now() + std::chrono::milliseconds(1 + platform::random_below(20));
    // The outer timeout gives up after 5 ms while the deadline lies some milliseconds ahead, so a
    // round may end by abandoning the wait or by the gate's own refusal. Hence the two separate
    // checks.
    auto waited = co_await platform::runtime::timeout(5ms, gate->reserve_preparation(bytes, deadline));
    if (!waited) continue;  // abandoned
    if (!*waited) {
      tally->refused.fetch_add(1);
      continue;
    }
    EmissionReservation reservation = std::move(**waited);
    tally->granted.fetch_add(1);
    switch (platform::random_below(4)) {
      // Half plus one is never zero and never above the reserved size: 1 stays 1, and 16,384
      // becomes 8,193. The result is ignored because the policy may have changed since the grant.
      case 0: (void)reservation.shrink_to(1 + bytes / 2); break;
      case 1: {
        // The old reservation is given up whatever the outcome, so after a failed resize there is
        // nothing left to start.
        auto grown = co_await EmissionReservation::resize(std::move(reservation), bytes * 2, deadline);
        if (!grown) continue;
        reservation = std::move(*grown);
        break;
      }
      case 2: co_await platform::runtime::yield_now(); break;
      default: break;
    }
    if (reservation.start() && platform::random_below(2) == 0) reservation.unstart();
  }
}

Task<void> change_policy(std::shared_ptr<EmissionGate> gate, std::shared_ptr<Tally> tally) {
  const std::uint64_t rates[] = {200'000'000, 50'000'000, 0, 100'000'000};
  for (std::size_t step = 0; !tally->stop.load(); ++step) {
    // Steps 6, 13, 20 and 27 replace rate indexes 2, 1, 0 and 3, so the switch-off does not hit
    // the same rate each time.
    if (step % 7 == 6) {
      gate->update(false, 0, 0);
    } else {
      gate->update(true, rates[step % 4], 65'536);
    }
    // Credit and reserved must come from one snapshot, since a sum of two separate reads could mix
    // different moments.
    const auto snapshot = gate->snapshot();
    if (snapshot.credit + snapshot.reserved > EMISSION_BOUND || snapshot.peak_live_schedulers > 1) {
      tally->bound_exceeded.store(true);
    }
    co_await platform::runtime::sleep(2ms);
  }
}

TEST(EmissionGateConcurrency, ConcurrentReservationsKeepTheBoundAndOneScheduler) {
  auto runtime = Runtime::multi_thread({.worker_threads = 4, .thread_name = "gate-test"});
  auto gate = EmissionGate::create(runtime.handle());
  auto tally = std::make_shared<Tally>();
  runtime.block_on([](std::shared_ptr<EmissionGate> gate, std::shared_ptr<Tally> tally) -> Task<void> {
    JoinSet<void> tasks;
    for (int i = 0; i < 24; ++i) tasks.spawn(churn(gate, tally, 150));
    // Kept out of the join set: this task runs until `stop` is set, which happens only after the
    // set is empty, so joining it there would never end.
    auto policy = platform::runtime::spawn(change_policy(gate, tally));
    while (auto outcome = co_await tasks.join_next()) EXPECT_TRUE(outcome->has_value());
    tally->stop.store(true);
    EXPECT_TRUE((co_await policy).has_value());
    // The scheduler ends once the queue is empty.
    const bool ended = co_await test_waits::eventually([&] { return !gate->snapshot().scheduler_running; });
    EXPECT_TRUE(ended);
  }(gate, tally));

  const auto snapshot = gate->snapshot();
  EXPECT_FALSE(tally->bound_exceeded.load());
  EXPECT_GT(tally->granted.load(), 0u);
  EXPECT_EQ(snapshot.reserved, 0u);
  EXPECT_EQ(snapshot.waiting, 0u);
  EXPECT_FALSE(snapshot.scheduler_running);
  EXPECT_EQ(snapshot.live_schedulers, 0u);
  // Exactly 1 means that waiting did start a scheduler and that no two ever overlapped.
  EXPECT_EQ(snapshot.peak_live_schedulers, 1u);
  EXPECT_LE(snapshot.credit, EMISSION_BOUND);
}

}  // namespace
}  // namespace relay_lib::transport::emission_gate
