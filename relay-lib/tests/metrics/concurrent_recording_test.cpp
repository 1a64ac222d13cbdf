// Metrics are recorded from every connection's tasks at once while a reporter reads them:
// no update may be lost, and readers must not race the writers.

#include "relay_lib/metrics/relay_metrics.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace relay_lib::metrics {
namespace {

TEST(ConcurrentRecording, EveryUpdateFromEveryThreadCounts) {
  constexpr int THREADS = 4;
  constexpr int ROUNDS = 2000;
  platform::ManualClock clock;
  RelayMetrics metrics(clock);
  constexpr auto SCOPE = SendPhaseScope::ReservedLiveSession;
  constexpr auto PHASE = SendPhase::QuicWrite;
  constexpr auto RECEIVE = ReceivePhase::ClassifiedToAdmission;
  const auto start = clock.now();
  clock.advance(std::chrono::microseconds(3));

  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      (void)metrics.send_phase_snapshot();
      (void)metrics.receive_phase_snapshot();
      (void)metrics.genesis_latencies();
      (void)metrics.bytes_transferred();
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < THREADS; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < ROUNDS; ++i) {
        auto connection = metrics.connection_guard();
        metrics.complete_send_phase_since(SCOPE, PHASE, start);
        auto guard = metrics.start_receive_phase(RECEIVE);
        guard->add(&receive_phases::ReceivePhaseCounters::frames, 1);
        guard->succeed();
        metrics.record_bytes_sent(2);
        metrics.record_bytes_received(1);
        metrics.record_genesis_latency(static_cast<double>(t));
      }
    });
  }
  for (auto& writer : writers) writer.join();
  done = true;
  reader.join();

  constexpr std::uint64_t TOTAL = THREADS * ROUNDS;
  const auto send = metrics.send_phase_snapshot().at(static_cast<std::size_t>(SCOPE) * send_phases::SEND_PHASE_COUNT +
                                                     static_cast<std::size_t>(PHASE));
  EXPECT_EQ(send.succeeded, TOTAL);
  EXPECT_EQ(send.total_micros, 3 * TOTAL);
  EXPECT_EQ(send.log2_micros[2], TOTAL);
  EXPECT_EQ(send.lifetime_maximum_micros, 3u);
  const auto receive = metrics.receive_phase_snapshot().at(static_cast<std::size_t>(RECEIVE));
  EXPECT_EQ(receive.succeeded, TOTAL);
  EXPECT_EQ(receive.succeeded_counters.frames, TOTAL);
  EXPECT_EQ(metrics.bytes_sent(), 2 * TOTAL);
  EXPECT_EQ(metrics.bytes_received(), TOTAL);
  EXPECT_EQ(metrics.established_connections(), TOTAL);
  EXPECT_EQ(metrics.active_connections(), 0u);
  EXPECT_EQ(metrics.genesis_latencies().size(), 1000u);
}

}  // namespace
}  // namespace relay_lib::metrics
