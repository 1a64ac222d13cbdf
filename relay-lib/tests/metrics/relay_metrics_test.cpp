#include "relay_lib/metrics/relay_metrics.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <exception>
#include <expected>
#include <limits>
#include <optional>
#include <string>

namespace relay_lib::metrics {
namespace {

using std::chrono::microseconds;

constexpr auto LIVE = SendPhaseScope::ReservedLiveSession;
constexpr auto WRITE = SendPhase::QuicWrite;

SendPhaseSnapshot send_snapshot(const RelayMetrics& metrics, SendPhaseScope scope, SendPhase phase) {
  return metrics.send_phase_snapshot().at(static_cast<std::size_t>(scope) * send_phases::SEND_PHASE_COUNT +
                                          static_cast<std::size_t>(phase));
}

struct BucketCase {
  std::uint64_t micros;
  std::size_t bucket;
};

TEST(SendPhaseHistogram, DurationsLandInTheirPowerOfTwoBucket) {
  const BucketCase cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 2}, {1000, 10}, {1'048'575, 20}, {1'048'576, 21}};
  for (const auto& c : cases) {
    platform::ManualClock clock;
    RelayMetrics metrics(clock);
    auto guard = metrics.start_send_phase(LIVE, WRITE);
    clock.advance(microseconds(c.micros));
    EXPECT_EQ(guard.complete(false), microseconds(c.micros));
    auto snapshot = send_snapshot(metrics, LIVE, WRITE);
    EXPECT_EQ(snapshot.log2_micros[c.bucket], 1u) << c.micros;
    EXPECT_EQ(snapshot.total_micros, c.micros);
    EXPECT_EQ(snapshot.succeeded, 1u);
  }
  EXPECT_EQ(log2_bucket(std::numeric_limits<std::uint64_t>::max()), 64u);
}

TEST(SendPhaseHistogram, TotalsMaximumAndOutcomes) {
  platform::ManualClock clock;
  RelayMetrics metrics(clock);
  auto start = clock.now();
  clock.advance(microseconds(500));
  metrics.complete_send_phase_since(LIVE, WRITE, start);

  auto failing = metrics.start_send_phase(LIVE, WRITE);
  clock.advance(microseconds(7));
  EXPECT_EQ(failing.complete(true), microseconds(7));
  EXPECT_EQ(failing.complete(false), std::nullopt) << "a spent guard records nothing";
  {
    auto dropped = metrics.start_send_phase(LIVE, WRITE);
    clock.advance(microseconds(3));
  }

  auto snapshot = send_snapshot(metrics, LIVE, WRITE);
  EXPECT_EQ(snapshot.succeeded, 1u);
  EXPECT_EQ(snapshot.failed, 1u);
  EXPECT_EQ(snapshot.cancelled, 1u);
  EXPECT_EQ(snapshot.total_micros, 510u);
  EXPECT_EQ(snapshot.lifetime_maximum_micros, 500u);
  EXPECT_FALSE(snapshot.overflowed);
  // Other histograms are untouched.
  EXPECT_EQ(send_snapshot(metrics, SendPhaseScope::SampledTransport, WRITE).succeeded, 0u);
}

TEST(SendPhaseHistogram, DisabledMetricsRecordNothing) {
  platform::ManualClock clock;
  RelayMetrics metrics(clock, /*enabled=*/false);
  auto guard = metrics.start_send_phase(LIVE, WRITE);
  clock.advance(microseconds(5));
  EXPECT_EQ(guard.complete(false), std::nullopt);
  metrics.complete_send_phase_since(LIVE, WRITE, clock.now());
  EXPECT_FALSE(metrics.start_receive_phase(ReceivePhase::DownloadPacingWait).has_value());
  metrics.record_bytes_sent(10);
  metrics.record_genesis_latency(1.0);
  { auto connection = metrics.connection_guard(); }
  EXPECT_EQ(send_snapshot(metrics, LIVE, WRITE), (SendPhaseSnapshot{{}, LIVE, WRITE}));
  EXPECT_EQ(metrics.bytes_sent(), 0u);
  EXPECT_TRUE(metrics.genesis_latencies().empty());
  EXPECT_EQ(metrics.established_connections(), 0u);
}

TEST(SendPhaseSnapshots, ComeInScopeThenPhaseOrderAndSubtract) {
  platform::ManualClock clock;
  RelayMetrics metrics(clock);
  auto all = metrics.send_phase_snapshot();
  ASSERT_EQ(all.size(), 72u);
  EXPECT_EQ(all[13].scope, SendPhaseScope::GuardedOwnedControl);
  EXPECT_EQ(all[13].phase, SendPhase::SessionRouteReady);
  EXPECT_EQ(all[71].scope, SendPhaseScope::SampledTransport);
  EXPECT_EQ(all[71].phase, SendPhase::FinishToAcknowledged);

  auto guard = metrics.start_send_phase(LIVE, WRITE);
  clock.advance(microseconds(1000));
  guard.complete(false);
  auto earlier = send_snapshot(metrics, LIVE, WRITE);

  auto unchanged = send_snapshot(metrics, LIVE, WRITE).changes_since(earlier);
  EXPECT_EQ(unchanged.succeeded, 0u);
  EXPECT_EQ(unchanged.total_micros, 0u);
  EXPECT_EQ(unchanged.log2_micros, (std::array<std::uint64_t, LOG2_BUCKET_COUNT>{}));
  EXPECT_EQ(unchanged.lifetime_maximum_micros, 1000u) << "the maximum is kept, not subtracted";

  auto second = metrics.start_send_phase(LIVE, WRITE);
  clock.advance(microseconds(2));
  second.complete(true);
  auto delta = send_snapshot(metrics, LIVE, WRITE).changes_since(earlier);
  EXPECT_EQ(delta.failed, 1u);
  EXPECT_EQ(delta.succeeded, 0u);
  EXPECT_EQ(delta.total_micros, 2u);
  EXPECT_EQ(delta.log2_micros[2], 1u);
  EXPECT_EQ(delta.log2_micros[10], 0u);
  EXPECT_EQ(delta.scope, LIVE);
  EXPECT_EQ(delta.phase, WRITE);

  EXPECT_TRUE(to_string(delta).starts_with(
      "SendPhaseSnapshot { scope: ReservedLiveSession, phase: QuicWrite, succeeded: 0, failed: 1, "))
      << to_string(delta);
  EXPECT_TRUE(to_string(delta).ends_with("], overflowed: false }"));
}

// A minimal lazily started coroutine, standing in for the runtime's task type.
template <class T>
class LazyTask {
 public:
  struct promise_type {
    std::optional<T> value;
    LazyTask get_return_object() { return LazyTask(std::coroutine_handle<promise_type>::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_value(T result) { value = std::move(result); }
    void unhandled_exception() { std::terminate(); }
  };
  explicit LazyTask(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
  LazyTask(LazyTask&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  ~LazyTask() {
    if (handle_) handle_.destroy();
  }
  void poll() { handle_.resume(); }
  const std::optional<T>& result() const { return handle_.promise().value; }

 private:
  std::coroutine_handle<promise_type> handle_;
};

using Result = std::expected<int, std::string>;

// An operation the test finishes by hand.
struct PendingOperation {
  std::coroutine_handle<> waiter;
  Result result;

  struct Awaiter {
    PendingOperation* operation;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) noexcept { operation->waiter = handle; }
    Result await_resume() const { return operation->result; }
  };
  Awaiter wait() { return Awaiter{this}; }
};

LazyTask<Result> measured(RelayMetrics& metrics, PendingOperation& operation) {
  co_return co_await metrics.measure_send_phase(LIVE, WRITE, operation.wait());
}

TEST(MeasureSendPhase, RecordsTheOutcomeOfTheInnerOperation) {
  struct Case {
    Result result;
    std::uint64_t succeeded, failed, cancelled;
    bool finish;
  };
  const Case cases[] = {
      {Result(7), 1, 0, 0, true},
      {Result(std::unexpected("refused")), 0, 1, 0, true},
      {Result(7), 0, 0, 1, false},  // dropped before the operation finished
  };
  for (const auto& c : cases) {
    platform::ManualClock clock;
    RelayMetrics metrics(clock);
    PendingOperation operation{{}, c.result};
    {
      auto task = measured(metrics, operation);
      clock.advance(microseconds(100));  // not yet polled: does not count
      task.poll();
      clock.advance(microseconds(40));
      if (c.finish) {
        operation.waiter.resume();
        ASSERT_TRUE(task.result().has_value());
        EXPECT_EQ(*task.result(), c.result) << "the inner result passes through unchanged";
      }
    }
    auto snapshot = send_snapshot(metrics, LIVE, WRITE);
    EXPECT_EQ(snapshot.succeeded, c.succeeded);
    EXPECT_EQ(snapshot.failed, c.failed);
    EXPECT_EQ(snapshot.cancelled, c.cancelled);
    EXPECT_EQ(snapshot.total_micros, 40u);
  }
}

TEST(ReceivePhases, CountersGoToTheOutcomeSet) {
  platform::ManualClock clock;
  RelayMetrics metrics(clock);
  constexpr auto PHASE = ReceivePhase::ClassifiedToAdmission;
  {
    auto guard = metrics.start_receive_phase(PHASE);
    ASSERT_TRUE(guard.has_value());
    guard->add(&receive_phases::ReceivePhaseCounters::frames, 2);
    guard->add(&receive_phases::ReceivePhaseCounters::ip_bytes, 1500);
    clock.advance(microseconds(9));
    guard->succeed();
  }
  {
    auto guard = metrics.start_receive_phase(PHASE);
    guard->add(&receive_phases::ReceivePhaseCounters::rejected_messages, 1);
    guard->fail();
    guard->fail();  // spent: no second record
  }
  {
    auto dropped = metrics.start_receive_phase(PHASE);
    dropped->add(&receive_phases::ReceivePhaseCounters::envelopes, 3);
  }
  auto snapshot = metrics.receive_phase_snapshot().at(static_cast<std::size_t>(PHASE));
  EXPECT_EQ(snapshot.phase, PHASE);
  EXPECT_EQ(snapshot.succeeded, 1u);
  EXPECT_EQ(snapshot.failed, 1u);
  EXPECT_EQ(snapshot.cancelled, 1u);
  EXPECT_EQ(snapshot.total_micros, 9u);
  EXPECT_EQ(snapshot.succeeded_counters.frames, 2u);
  EXPECT_EQ(snapshot.succeeded_counters.ip_bytes, 1500u);
  EXPECT_EQ(snapshot.failed_counters.rejected_messages, 1u);
  EXPECT_EQ(snapshot.cancelled_counters.envelopes, 3u);
  EXPECT_FALSE(snapshot.overflowed);

  auto later = metrics.start_receive_phase(PHASE);
  later->add(&receive_phases::ReceivePhaseCounters::frames, 5);
  later->complete(PhaseOutcome::Succeeded);
  auto delta = metrics.receive_phase_snapshot()[static_cast<std::size_t>(PHASE)].changes_since(snapshot);
  EXPECT_EQ(delta.succeeded_counters.frames, 5u);
  EXPECT_EQ(delta.succeeded_counters.ip_bytes, 0u);
  EXPECT_EQ(delta.cancelled, 0u);

  auto all = metrics.receive_phase_snapshot();
  ASSERT_EQ(all.size(), 10u);
  EXPECT_EQ(all[3].phase, ReceivePhase::AndroidTunBatchSpan);
  ReceivePhaseSnapshot untouched;
  untouched.phase = ReceivePhase::AndroidTunBatchSpan;
  EXPECT_EQ(all[3], untouched);
}

TEST(ReceivePhases, SaturatedGuardCounterMarksTheHistogram) {
  platform::ManualClock clock;
  RelayMetrics metrics(clock);
  auto guard = metrics.start_receive_phase(ReceivePhase::FrameCapacityWait);
  guard->add(&receive_phases::ReceivePhaseCounters::ip_bytes, std::numeric_limits<std::uint64_t>::max() - 1);
  EXPECT_FALSE(guard->overflowed());
  guard->add(&receive_phases::ReceivePhaseCounters::ip_bytes, 5);
  EXPECT_TRUE(guard->overflowed());
  EXPECT_EQ(guard->counters().ip_bytes, std::numeric_limits<std::uint64_t>::max());
  guard->succeed();
  auto snapshot = metrics.receive_phase_snapshot()[static_cast<std::size_t>(ReceivePhase::FrameCapacityWait)];
  EXPECT_TRUE(snapshot.overflowed);
  EXPECT_EQ(snapshot.succeeded_counters.ip_bytes, std::numeric_limits<std::uint64_t>::max());

  // Adding onto the stored maximum carries, which marks the histogram as well.
  platform::ManualClock other_clock;
  RelayMetrics other(other_clock);
  for (int i = 0; i < 2; ++i) {
    auto g = other.start_receive_phase(ReceivePhase::FrameCapacityWait);
    g->add(&receive_phases::ReceivePhaseCounters::frames, std::numeric_limits<std::uint64_t>::max());
    EXPECT_FALSE(g->overflowed());
    g->succeed();
  }
  EXPECT_TRUE(other.receive_phase_snapshot()[7].overflowed);
}

TEST(RelayMetricsCounters, BytesConnectionsAndGenesisLatencies) {
  platform::ManualClock clock;
  RelayMetrics metrics(clock);
  metrics.record_bytes_sent(100);
  metrics.record_bytes_received(40);
  EXPECT_EQ(metrics.bytes_sent(), 100u);
  EXPECT_EQ(metrics.bytes_sent_mirror(), 100u);
  EXPECT_EQ(metrics.bytes_received(), 40u);
  EXPECT_EQ(metrics.bytes_received_mirror(), 40u);
  EXPECT_EQ(metrics.bytes_transferred(), 140u);

  {
    auto connection = metrics.connection_guard();
    connection = metrics.connection_guard();  // the second connection replaces the first
    EXPECT_EQ(metrics.active_connections(), 1u);
    EXPECT_EQ(metrics.established_connections(), 2u);
  }
  EXPECT_EQ(metrics.active_connections(), 0u);

  for (int i = 0; i < 1001; ++i) metrics.record_genesis_latency(static_cast<double>(i));
  auto latencies = metrics.genesis_latencies();
  ASSERT_EQ(latencies.size(), 1000u);
  EXPECT_EQ(latencies.front(), 1000.0);
  EXPECT_EQ(latencies.back(), 1.0) << "the first sample (0) was dropped";
}

TEST(ProcessMetrics, IsOneEnabledInstance) {
  EXPECT_EQ(&METRICS.get(), &*METRICS);
  EXPECT_TRUE(METRICS->enabled());
}

}  // namespace
}  // namespace relay_lib::metrics
