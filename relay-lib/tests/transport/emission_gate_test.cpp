/*
 * Checks how the emission gate admits, paces, reorders and refuses reservations, and what it gives
 * back when they end. A typical case builds a gate, sets a policy with `update`, awaits
 * reservations and compares the elapsed time and the gate's snapshot with exact figures. The tests
 * run on a virtual clock, which is what makes such exact times possible. Waiting tasks are spawned
 * into a join set and write their grants to a shared log that also keeps the reservations alive.
 * Tests that need a known queue order yield or sleep before they add later requests or change the
 * policy.
 */
#include "relay_lib/transport/emission_gate.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/join_set.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "test_support/runtime.hpp"

namespace relay_lib::transport::emission_gate {
namespace {

using platform::Duration;
using platform::Instant;
using platform::runtime::JoinSet;
using platform::runtime::Runtime;
using platform::runtime::Task;
using namespace std::chrono_literals;

// Snapshots report credit and reserved amounts in units, while requests are made in bytes. The
// count becomes a `Credit` before the multiplication, so the product is formed in that type.
constexpr Credit bytes_of(std::uint64_t count) { return Credit{count} * UNITS_PER_BYTE; }

using GatePtr = std::shared_ptr<EmissionGate>;

std::optional<Instant> in(Duration duration) { return platform::runtime::now() + duration; }

// A reservation that succeeded, or a failed test and nothing.
std::optional<EmissionReservation> granted(ReservationResult result) {
  EXPECT_TRUE(result.has_value()) << (result ? "" : to_string(result.error()));
  if (!result) return std::nullopt;
  return std::move(*result);
}

// A waiter that records the order of its grant and keeps the reservation until told.
struct GrantLog {
  // `order`, `at` and `held` are appended together, so one index describes the same grant in all
  // three.
  std::vector<int> order;
  std::vector<Instant> at;
  // Letting these go early would refund their unstarted credit and bring later grants forward.
  std::vector<EmissionReservation> held;
};

Task<void> wait_and_log(GatePtr gate, std::uint64_t bytes, std::optional<Instant> deadline, int id,
                        std::shared_ptr<GrantLog> log) {
  auto result = co_await gate->reserve_preparation(bytes, deadline);
  EXPECT_TRUE(result.has_value()) << id;
  if (!result) co_return;
  log->order.push_back(id);
  log->at.push_back(platform::runtime::now());
  log->held.push_back(std::move(*result));
}

// Returns once the set is empty; a task that did not complete normally fails the test here instead
// of going unnoticed.
Task<void> drain(JoinSet<void>& set) {
  while (auto outcome = co_await set.join_next()) EXPECT_TRUE(outcome->has_value());
}

TEST(EmissionGate, WithoutPolicyGrantsAtOnceUnchargedUpToTheBound) {
  test_support::run_on_virtual_clock([]() -> Task<void> {
    GatePtr gate = EmissionGate::create();
    const Instant start = platform::runtime::now();
    // Two full-size reservations held together exceed the bound, yet both pass at once: without a
    // policy the bound limits each request, not their sum.
    auto full = granted(co_await gate->reserve_preparation(EMISSION_BOUND_BYTES, std::nullopt));
    auto another = granted(co_await gate->reserve_preparation(EMISSION_BOUND_BYTES, std::nullopt));
    EXPECT_EQ(platform::runtime::now(), start);
    EXPECT_FALSE(full->charged());
    EXPECT_FALSE(full->waited());
    EXPECT_TRUE(full->start().has_value());
    full.reset();
    another.reset();
    const auto snapshot = gate->snapshot();
    EXPECT_EQ(snapshot.credit, 0u);
    EXPECT_EQ(snapshot.reserved, 0u);

    auto too_large = co_await gate->reserve_preparation(EMISSION_BOUND_BYTES + 1, std::nullopt);
    EXPECT_EQ(too_large.error(), EmissionGateError::ExceedsReceiveLimit);
    EXPECT_EQ(to_string(too_large.error()), "emission exceeds receive limit");
    // A deadline equal to the current time already counts as expired, even with no policy to wait
    // for.
    auto expired = co_await gate->reserve_preparation(1, platform::runtime::now());
    EXPECT_EQ(to_string(expired.error()), "signed packet expired before transport emission");
  });
}

TEST(EmissionGate, WaitersAreGrantedUnchargedInOrderWhenPolicyIsRemoved) {
  test_support::run_on_virtual_clock([]() -> Task<void> {
    GatePtr gate = EmissionGate::create();
    gate->update(true, 0, 16'384);  // nothing may be emitted
    auto log = std::make_shared<GrantLog>();
    JoinSet<void> waiters;
    // Sizes fall from 5,000 to 1,000 bytes as the ids rise, so a gate that served the smallest
    // first would produce the reverse order.
    for (int id = 0; id < 5; ++id)
      waiters.spawn(wait_and_log(gate, 1'000u * (5 - id), std::nullopt, id, log));
    co_await platform::runtime::sleep(1s);
    EXPECT_EQ(gate->snapshot().waiting, 5u);
    gate->update(false, 0, 0);
    co_await drain(waiters);
    EXPECT_EQ(log->order, (std::vector<int>{0, 1, 2, 3, 4}));
    for (const auto& reservation : log->held) {
      EXPECT_FALSE(reservation.charged());
      EXPECT_TRUE(reservation.waited());
    }
  });
}

TEST(EmissionGate, FirstBurstIsTheWorkQuantumThenCreditArrivesAtTheRate) {
  test_support::run_on_virtual_clock([]() -> Task<void> {
    GatePtr gate = EmissionGate::create();
    gate->update(true, 1'000'000, 16'384);
    const Instant start = platform::runtime::now();
    auto first = granted(co_await gate->reserve_preparation(16'384, std::nullopt));
    EXPECT_EQ(platform::runtime::now(), start);
    EXPECT_TRUE(first->charged());
    EXPECT_FALSE(first->waited());
    EXPECT_TRUE(first->start().has_value());
    auto second = granted(co_await gate->reserve_preparation(16'384, std::nullopt));
    // 16,384 bytes at 1,000,000 bytes per second.
    EXPECT_EQ(platform::runtime::now() - start, 16'384'000ns);
    EXPECT_TRUE(second->waited());
    EXPECT_EQ(gate->snapshot().reserved, bytes_of(32'768));
  });
}

// At 1,000 bytes per second a request of 1,048,576 bytes can be met only if credit may build up
// far beyond the first burst. The gate allows this while such a request waits; with the ceiling
// left alone the last wait would never end.
TEST(EmissionGate, WaitingNeedAboveTheRateRaisesTheCeiling) {
  test_support::run_on_virtual_clock([]() -> Task<void> {
    GatePtr gate = EmissionGate::create();
    gate->update(true, 1'000, 16'384);
    {
      // Spends the first burst: written, so its credit is gone and its capacity free.
      auto burst = granted(co_await gate->reserve_preparation(1'000, std::nullopt));
      EXPECT_TRUE(burst->start().has_value());
    }
    const Instant start = platform::runtime::now();

    // 1,048,576 bytes need about 1,049 s, far beyond 10 s, so the gate refuses at once: the clock
    // does not move and no queue entry remains.
    auto refused = co_await gate->reserve_preparation(1'048'576, in(10s));
    EXPECT_EQ(refused.error(), EmissionGateError::CreditBeforeExpiry);
    EXPECT_EQ(to_string(refused.error()), "signed packet cannot acquire emission credit before expiry");
    EXPECT_EQ(platform::runtime::now(), start);
    EXPECT_EQ(gate->snapshot().waiting, 0u);

    auto large = granted(co_await gate->reserve_preparation(1'048'576, std::nullopt));
    EXPECT_EQ(platform::runtime::now() - start, 1'048'576ms);  // about 1,048.6 s
    EXPECT_TRUE(large->waited());
  });
}

TEST(EmissionGate, NeedAboveTheCapacityLeftWaitsForReleaseOrFailsAtItsDeadline) {
  test_support::run_on_virtual_clock([]() -> Task<void> {
    GatePtr gate = EmissionGate::create();
    gate->update(true, 1'000'000'000, EMISSION_BOUND_BYTES);
    auto held = granted(co_await gate->reserve_preparation(600'000, std::nullopt));
    EXPECT_TRUE(held->start().has_value());

    const Instant start = platform::runtime::now();
    // 500,000 bytes exceed the 449,088 that the held reservation leaves free. When room will
    // return cannot be known, so the gate waits for the whole 2 s, unlike a lack of credit, which
    // it can foresee and refuse at once.
    auto refused = co_await gate->reserve_preparation(500'000, in(2s));
    EXPECT_EQ(to_string(refused.error()), "signed packet cannot acquire emission capacity before expiry");
    EXPECT_EQ(platform::runtime::now() - start, 2s);

    auto log = std::make_shared<GrantLog>();
    JoinSet<void> waiter;
    waiter.spawn(wait_and_log(gate, 500'000, in(2s), 0, log));
    co_await platform::runtime::sleep(1s);
    EXPECT_TRUE(log->order.empty());
    // The waiter was added 2 s after `start`, so this release comes at 3 s. The missing 500,000 -
    // 449,088 = 50,912 bytes then take 50,912 ns at one byte per nanosecond.
    held.reset();  // started: frees capacity but refunds nothing
    co_await drain(waiter);
    // Credit was held at the capacity left (449,088 bytes); the rest comes at the rate.
    EXPECT_EQ(log->at.at(0) - start, 3s + 50'912ns);
  });
}

TEST(EmissionGate, SmallRequestsPassALargeHeadOnlyWhileItsDeadlineHolds) {
  test_support::run_on_virtual_clock([]() -> Task<void> {
    GatePtr gate = EmissionGate::create();
    gate->update(true, 1'000, 1'000);  // 1,000 bytes of credit now, 1,000 per second
    auto log = std::make_shared<GrantLog>();
    JoinSet<void> waiters;
    const Instant start = platform::runtime::now();
    waiters.spawn(wait_and_log(gate, 10'000, start + 9'500ms, -1, log));
    // Lets the large request enter the queue before the small ones; otherwise it would not be the
    // head.
    co_await platform::runtime::yield_now();
    for (int id = 0; id < 8; ++id) waiters.spawn(wait_and_log(gate, 100, std::nullopt, id, log));
    co_await drain(waiters);
    // Each pass costs the head 100 bytes of credit, 0.1 s: four keep it within 9.5 s.
    EXPECT_EQ(log->order, (std::vector<int>{0, 1, 2, 3, -1, 4, 5, 6, 7}));
    // The head lacks 9,000 bytes, which is 9.0 s, and four passes add 0.4 s. A fifth would bring
    // it to 9.5 s, exactly its deadline. Index 4 of the log is the head's grant.
    EXPECT_EQ(log->at.at(4) - start, 9'400ms);
  });
}

TEST(EmissionGate, ASmallRequestBehindAHeadThatDoesNotFitIsServedOnceItsCreditArrives) {
  // 600,000 bytes held leave room for 449,088: the 500,000-byte head cannot be served until
  // they are released, while 100 bytes may go ahead of it as soon as the rate has paid for
  // them, with or without a deadline of their own.
  for (const std::optional<Duration> deadline : {std::optional<Duration>(), std::optional<Duration>(5s)}) {
    SCOPED_TRACE(deadline ? "with a deadline" : "without a deadline");
    test_support::run_on_virtual_clock([&]() -> Task<void> {
      GatePtr gate = EmissionGate::create();
      gate->update(true, 1'000, 1'000);
      // The first credit covers 1,000 bytes, so this waits about 599 s of virtual time. Though
      // never started, it takes up capacity until it is reset.
      auto held = granted(co_await gate->reserve_preparation(600'000, std::nullopt));
      auto log = std::make_shared<GrantLog>();
      JoinSet<void> head;
      head.spawn(wait_and_log(gate, 500'000, std::nullopt, 0, log));
      co_await platform::runtime::yield_now();
      const Instant start = platform::runtime::now();
      const Credit credit = gate->snapshot().credit;
      // The timeout turns a small request stuck behind the head into a reported failure instead of
      // an endless wait.
      auto small = co_await platform::runtime::timeout(
          1'000s, gate->reserve_preparation(100, deadline ? in(*deadline) : std::nullopt));
      if (!small || !*small) {
        ADD_FAILURE() << (small ? to_string(small->error()) : "still waiting after 1,000 s");
        co_return;
      }
      // The guard gives zero when credit already covers the request. Otherwise 1,000 bytes per
      // second bring 1,000 units per nanosecond, and adding 999 rounds a partial nanosecond up:
      // 1,001 missing units take 2 ns.
      const Credit missing = bytes_of(100) > credit ? bytes_of(100) - credit : 0;
      EXPECT_EQ(platform::runtime::now() - start, Duration(static_cast<Duration::rep>((missing + 999) / 1'000)));
      EXPECT_TRUE(log->order.empty());
      held.reset();
      co_await drain(head);
      EXPECT_EQ(log->order, std::vector<int>{0});
    });
  }
}

TEST(EmissionGate, HeadWithoutDeadlineIsPassedAtMost32Times) {
  test_support::run_on_virtual_clock([]() -> Task<void> {
    GatePtr gate = EmissionGate::create();
    gate->update(true, 1'000, 1'000);
    auto log = std::make_shared<GrantLog>();
    JoinSet<void> waiters;
    waiters.spawn(wait_and_log(gate, 10'000, std::nullopt, -1, log));
    co_await platform::runtime::yield_now();
    // One-byte requests cost the head almost nothing, so only the count of passes can stop them:
    // ids 0 to 31 go first, then the head, then 32 to 39.
    for (int id = 0; id < 40; ++id) waiters.spawn(wait_and_log(gate, 1, std::nullopt, id, log));
    co_await drain(waiters);
    std::vector<int> expected;
    for (int id = 0; id < 40; ++id) {
      if (id == 32) expected.push_back(-1);
      expected.push_back(id);
    }
    EXPECT_EQ(log->order, expected);
  });
}

TEST(EmissionGate, RateChangesKeepTheGenerationSwitchesStartANewOne) {
  test_support::run_on_virtual_clock([]() -> Task<void> {
    GatePtr gate = EmissionGate::create();
    gate->update(true, 100'000, 16'384);
    const auto generation = gate->snapshot().generation;
    auto kept = granted(co_await gate->reserve_preparation(1'000, std::nullopt));
    gate->update(true, 100'000, 1);  // unchanged policy: nothing happens
    // A new positive rate applies without a new generation, so reservations already granted can
    // still start.
    gate->update(true, 200'000, 16'384);
    EXPECT_EQ(gate->snapshot().generation, generation);
    EXPECT_FALSE(kept->needs_refresh());
    EXPECT_TRUE(kept->start().has_value());

    auto stopped = granted(co_await gate->reserve_preparation(1'000, std::nullopt));
    // Dropping to a rate of zero raises the generation by one, and a reservation charged under the
    // old one can no longer start or shrink.
    gate->update(true, 0, 16'384);
    EXPECT_EQ(gate->snapshot().generation, generation + 1);
    EXPECT_TRUE(stopped->needs_refresh());
    EXPECT_EQ(stopped->start().error(), EmissionGateError::PolicyChanged);
    EXPECT_EQ(to_string(EmissionGateError::PolicyChanged), "emission policy changed before write");
    EXPECT_EQ(debug_string(EmissionGateError::PolicyChanged), "EmissionPolicyChanged");
    EXPECT_FALSE(stopped->started());
    EXPECT_EQ(stopped->shrink_to(10).error(), EmissionGateError::PolicyChanged);

    // With the policy removed, the old charge no longer matters and the same reservation may
    // start, although its generation has passed.
    gate->update(false, 0, 0);
    EXPECT_FALSE(stopped->needs_refresh());
    EXPECT_TRUE(stopped->start().has_value());
    stopped->unstart();
    kept.reset();
    stopped.reset();  // old generation: no refund
    const auto snapshot = gate->snapshot();
    EXPECT_EQ(snapshot.credit, 0u);
    EXPECT_EQ(snapshot.reserved, 0u);
  });
}

TEST(EmissionGate, ReleaseRefundsOnlyUnstartedCreditUpToTheCeiling) {
  test_support::run_on_virtual_clock([]() -> Task<void> {
    GatePtr gate = EmissionGate::create();
    gate->update(true, 10'000, 10'000);  // ceiling and credit 10,000 bytes
    // Two grants of 4,000 leave 2,000 bytes of credit. Releasing the started one changes only the
    // reserved amount, from 8,000 to 4,000.
    auto unstarted = granted(co_await gate->reserve_preparation(4'000, std::nullopt));
    auto started = granted(co_await gate->reserve_preparation(4'000, std::nullopt));
    EXPECT_TRUE(started->start().has_value());
    EXPECT_EQ(gate->snapshot().credit, bytes_of(2'000));
    started.reset();
    EXPECT_EQ(gate->snapshot().credit, bytes_of(2'000));
    EXPECT_EQ(gate->snapshot().reserved, bytes_of(4'000));

    // Started, then unstarted before any byte was written: refunds again.
    EXPECT_TRUE(unstarted->start().has_value());
    unstarted->unstart();
    // 2,000 + 7,000 gives 9,000; the refund of 4,000 would make 13,000, but credit stops at the
    // ceiling.
    co_await platform::runtime::sleep(700ms);  // +7,000 bytes, capped at 10,000
    unstarted.reset();
    EXPECT_EQ(gate->snapshot().credit, bytes_of(10'000));
    EXPECT_EQ(gate->snapshot().reserved, 0u);
  });
}

TEST(EmissionGate, ShrinkReturnsTheSurplusAndRefusesBadSizes) {
  test_support::run_on_virtual_clock([]() -> Task<void> {
    GatePtr gate = EmissionGate::create();
    gate->update(true, 10'000, 10'000);
    auto reservation = granted(co_await gate->reserve_preparation(8'000, std::nullopt));
    struct Case {
      std::uint64_t bytes;
      EmissionGateError error;
    };
    // Zero and anything above the bound are invalid sizes, while 8,001 is a valid size that merely
    // exceeds this reservation. A refusal leaves the reservation as it was, since the shrink to
    // 3,000 still works afterwards.
    for (const Case& c : {Case{0, EmissionGateError::ReservationResize},
                          Case{EMISSION_BOUND_BYTES + 1, EmissionGateError::ReservationResize},
                          Case{8'001, EmissionGateError::ExceedsReservedBound}}) {
      EXPECT_EQ(reservation->shrink_to(c.bytes).error(), c.error) << c.bytes;
    }
    EXPECT_EQ(to_string(EmissionGateError::ExceedsReservedBound), "emission exceeds reserved byte bound");
    EXPECT_TRUE(reservation->shrink_to(3'000).has_value());
    EXPECT_EQ(reservation->bytes(), 3'000u);
    auto snapshot = gate->snapshot();
    EXPECT_EQ(snapshot.credit, bytes_of(7'000));
    EXPECT_EQ(snapshot.reserved, bytes_of(3'000));
    EXPECT_TRUE(reservation->start().has_value());
    EXPECT_EQ(to_string(reservation->shrink_to(1'000).error()), "emission reservation cannot be resized");
  });
}

TEST(EmissionGate, ResizeTakesTheOldCreditBackFirst) {
  test_support::run_on_virtual_clock([]() -> Task<void> {
    GatePtr gate = EmissionGate::create();
    gate->update(true, 10'000, 10'000);
    auto small = granted(co_await gate->reserve_preparation(6'000, std::nullopt));
    // 4,000 left: growing to 9,000 fits only with the 6,000 given back.
    const Instant start = platform::runtime::now();
    // The 6,000 return to the 4,000 left, and 9,000 are taken from the 10,000, so there is no
    // wait. Taking the new credit first would need 5,000 more bytes, or 0.5 s.
    auto grown = granted(co_await EmissionReservation::resize(std::move(*small), 9'000, std::nullopt));
    EXPECT_EQ(platform::runtime::now(), start);
    EXPECT_EQ(grown->bytes(), 9'000u);
    EXPECT_EQ(gate->snapshot().reserved, bytes_of(9'000));
    small.reset();  // moved from: releases nothing
    EXPECT_EQ(gate->snapshot().reserved, bytes_of(9'000));

    EXPECT_TRUE(grown->start().has_value());
    // A failed resize still consumes the reservation it was given: nothing stays reserved
    // afterwards.
    auto refused = co_await EmissionReservation::resize(std::move(*grown), 1'000, std::nullopt);
    EXPECT_EQ(to_string(refused.error()), "started emission reservation cannot be resized");
    EXPECT_EQ(gate->snapshot().reserved, 0u);
  });
}

TEST(EmissionGate, The65thWaiterIsRefusedAndAnAbandonedWaitLeavesNoEntry) {
  test_support::run_on_virtual_clock([]() -> Task<void> {
    GatePtr gate = EmissionGate::create();
    gate->update(true, 0, 0);
    auto log = std::make_shared<GrantLog>();
    JoinSet<void> waiters;
    for (int id = 0; id < 64; ++id) waiters.spawn(wait_and_log(gate, 100, std::nullopt, id, log));
    co_await platform::runtime::sleep(1ms);
    EXPECT_EQ(gate->snapshot().waiting, 64u);
    auto refused = co_await gate->reserve_preparation(100, std::nullopt);
    EXPECT_EQ(to_string(refused.error()), "emission admission capacity exhausted");

    // Cancelling a waiter must take its entry out of the queue; entries left behind would count
    // against the limit of 64 and shut out later requests.
    waiters.abort_all();
    for (;;) {
      auto ended = co_await waiters.join_next();
      if (!ended) break;
      EXPECT_FALSE(ended->has_value());  // cancelled
    }
    EXPECT_EQ(gate->snapshot().waiting, 0u);

    auto abandoned = co_await platform::runtime::timeout(1s, gate->reserve_preparation(100, std::nullopt));
    EXPECT_FALSE(abandoned.has_value());
    EXPECT_EQ(gate->snapshot().waiting, 0u);

    gate->update(true, 1'000, 1'000);
    auto served = co_await platform::runtime::timeout(1s, gate->reserve_preparation(100, std::nullopt));
    EXPECT_TRUE(served.has_value() && served->has_value());
    // Gives the scheduler a moment to end once its queue is empty. The peak of 1 covers the
    // earlier waits too, so no wait started a second scheduler beside the first.
    co_await platform::runtime::sleep(1ms);
    EXPECT_FALSE(gate->snapshot().scheduler_running);
    EXPECT_EQ(gate->snapshot().peak_live_schedulers, 1u);
  });
}

TEST(EmissionGate, WaitersLearnWhenTheSchedulerRuntimeGoesAway) {
  test_support::run_on_virtual_clock([]() -> Task<void> {
    // The gate's scheduler runs on a runtime of its own that is never driven, and goes away
    // before its task first ran.
    auto scheduler_runtime = std::make_unique<Runtime>(Runtime::current_thread());
    GatePtr gate = EmissionGate::create(scheduler_runtime->handle());
    gate->update(true, 0, 0);
    // The waiter runs on the test's runtime while the gate's scheduler belongs to the other one,
    // so only the scheduler disappears below and the waiter survives to receive the error.
    auto waiter = platform::runtime::spawn(gate->reserve_preparation(100, std::nullopt));
    co_await platform::runtime::sleep(1ms);
    EXPECT_EQ(gate->snapshot().waiting, 1u);
    scheduler_runtime.reset();
    auto outcome = co_await waiter;
    EXPECT_TRUE(outcome && !*outcome && (*outcome).error() == EmissionGateError::SchedulerStopped);
    EXPECT_EQ(to_string(EmissionGateError::SchedulerStopped), "emission scheduler stopped before reservation");
    const auto snapshot = gate->snapshot();
    EXPECT_EQ(snapshot.waiting, 0u);
    EXPECT_FALSE(snapshot.scheduler_running);
    EXPECT_EQ(snapshot.live_schedulers, 0u);
  });
}

TEST(EmissionGate, WaitingRequestExpiresAtItsDeadline) {
  test_support::run_on_virtual_clock([]() -> Task<void> {
    GatePtr gate = EmissionGate::create();
    // At a zero rate no time of arrival can be worked out, so the request waits its full 3 s and
    // gets the expiry error, not the early refusal for lack of credit.
    gate->update(true, 0, 0);
    const Instant start = platform::runtime::now();
    auto expired = co_await gate->reserve_preparation(100, in(3s));
    EXPECT_EQ(expired.error(), EmissionGateError::ExpiredBeforeEmission);
    EXPECT_EQ(platform::runtime::now() - start, 3s);
  });
}

TEST(EmissionGate, PreparationPermitsOnlyUnderAPolicy) {
  test_support::run_on_virtual_clock([]() -> Task<void> {
    GatePtr gate = EmissionGate::create();
    // The result has two layers: success with an empty optional means that no policy applies and
    // no permit is needed; an error means that the permits have run out.
    auto unmanaged = gate->try_admit_preparation();
    EXPECT_TRUE(unmanaged.has_value() && !unmanaged->has_value());
    gate->update(true, 1'000, 1'000);
    std::vector<platform::runtime::SemaphorePermit> permits;
    for (std::size_t i = 0; i < PREPARATION_PERMITS; ++i) {
      auto permit = gate->try_admit_preparation();
      EXPECT_TRUE(permit.has_value() && permit->has_value());
      if (permit && *permit) permits.push_back(std::move(**permit));
    }
    auto exhausted = gate->try_admit_preparation();
    EXPECT_EQ(to_string(exhausted.error()), "managed sender preparation capacity exhausted");
    permits.pop_back();
    EXPECT_TRUE(gate->try_admit_preparation().has_value());
    // The body awaits nothing, so this statement is what makes the lambda a coroutine that can
    // return a `Task`.
    co_return;
  });
}

// Producers reserve, start and release packets back to back for `span`; the bytes granted
// within it over the span is the rate the gate lets through.
Task<void> produce(GatePtr gate, std::uint64_t packet, Instant end, std::shared_ptr<std::uint64_t> total) {
  for (;;) {
    auto reservation = co_await gate->reserve_preparation(packet, std::nullopt);
    EXPECT_TRUE(reservation.has_value());
    // A grant after `end` is not counted, and each producer stops at its first such grant.
    if (!reservation || platform::runtime::now() > end) co_return;
    // Once started, the release at the end of each round frees capacity without refunding credit;
    // a refund would let the same credit be spent twice and inflate the measured rate.
    EXPECT_TRUE(reservation->start().has_value());
    *total += packet;
  }
}

struct RateCase {
  std::uint64_t rate;
  std::uint64_t packet;
  int producers;
};

// Each case runs 10 s of virtual time. At 1,000,000 bytes per second 2 percent is 200,000 bytes,
// well above the first burst of 16,384. The last case has at most 16 packets of 49,152 bytes in
// play, 786,432 in all, which stays below the bound.
TEST(EmissionGate, MeasuredRateStaysWithinTwoPercentOfTheAssignment) {
  for (const RateCase& c : {RateCase{1'000'000, 1'200, 1}, RateCase{1'000'000, 16'384, 8},
                            RateCase{10'000'000, 16'384, 4}, RateCase{10'000'000, 48 * 1'024, 16}}) {
    auto runtime = Runtime::current_thread({.virtual_time = true});
    const double measured = runtime.block_on([](RateCase c) -> Task<double> {
      GatePtr gate = EmissionGate::create();
      gate->update(true, c.rate, 16'384);
      const Instant start = platform::runtime::now();
      const Instant end = start + 10s;
      auto total = std::make_shared<std::uint64_t>(0);
      JoinSet<void> producers;
      for (int i = 0; i < c.producers; ++i) producers.spawn(produce(gate, c.packet, end, total));
      co_await drain(producers);
      EXPECT_LE(gate->snapshot().peak_live_schedulers, 1u);
      co_return static_cast<double>(*total) / 10.0;
    }(c));
    RecordProperty("rate_" + std::to_string(c.rate) + "_" + std::to_string(c.packet), std::to_string(measured));
    EXPECT_NEAR(measured / static_cast<double>(c.rate), 1.0, 0.02) << c.rate << " " << c.packet << " " << c.producers;
  }
}

}  // namespace
}  // namespace relay_lib::transport::emission_gate
