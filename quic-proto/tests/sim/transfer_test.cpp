// Whole transfers over impaired links: every byte arrives once and in order through loss
// and reordering, the recovery machinery shows in the counters, and a seed replays a run
// exactly.

#include <gtest/gtest.h>

#include <cstdio>

#include "counting_controller.hpp"
#include "sim_fixture.hpp"
#include "veltra_proto/congestion/bbr3.hpp"
#include "transfer.hpp"

namespace veltra_proto::sim {
namespace sim_transfer_test {

// What transfer_over copies out of a run, since the pair, the transfer and the factory are its
// locals. elapsed is simulated time and includes the handshake, as it is counted from before
// connect.
struct TransferRun {
  bool completed = false;
  bool intact = false;
  connection::ConnectionStatistics client_stats;
  ControllerCounts counts;
  Duration elapsed{};
};

quic_sim::LinkConfig lossy_link(double loss, double reorder) {
  return {.delay = 10ms, .loss = loss, .reorder = reorder, .reorder_delay = 3ms};
}

// Client to server over links with the given impairment in both directions.
TransferRun transfer_over(std::uint64_t bytes, quic_sim::LinkConfig link, std::uint64_t seed, Duration limit,
                  std::vector<quic_sim::TraceEvent>* trace = nullptr) {
  // As relay connections run: BBRv3 with adaptive loss recovery.
  auto factory = std::make_shared<CountingFactory>(std::make_shared<congestion::Bbr3Config>());
  // Only the client, which sends the data, gets this transport; the server keeps the default from
  // SimSetup.
  auto transport = std::make_shared<TransportConfig>(TransportConfig::default_with_adaptive_loss_recovery());
  transport->congestion_controller_factory(factory);
  // The seed reaches the simulator and, through seed_bytes, the random generators of both
  // endpoints.
  SimPair pair(SimSetup{.seed = seed, .to_server = link, .to_client = link, .client_transport = transport});
  // Set before connect so that the trace takes in the handshake too.
  if (trace) pair.sim.trace().keep_events(true);

  Transfer transfer(bytes);
  pair.client.app = [&](Instant now, ConnectionSlot& slot) { transfer.send(now, slot); };
  pair.server.app = [&](Instant now, ConnectionSlot& slot) { transfer.receive(now, slot); };
  const Instant start = pair.sim.now();
  // No wait for the handshake here: Transfer::send returns early until the client has seen
  // Connected, so limit covers handshake and data together.
  pair.connect();
  TransferRun run;
  run.completed = pair.run_until([&] { return transfer.done(); }, limit);
  run.intact = transfer.intact();
  run.client_stats = pair.client_conn().stats();
  run.counts = factory->counts();
  run.elapsed = pair.sim.now() - start;
  // The message is evaluated only when the check fails, so lost() is dereferenced only when it
  // holds something.
  EXPECT_FALSE(pair.client.only().lost()) << to_string(*pair.client.only().lost());
  if (trace) *trace = pair.sim.trace().events();
  return run;
}

TEST(SimTransfer, SixtyFourMebibytesArriveIntactThroughLossAndReordering) {
  const TransferRun run = transfer_over(64ull << 20, lossy_link(0.01, 0.05), 11, 600s);
  // Printed before the assertions, so the figures also appear when one of them stops the test.
  std::printf("64 MiB in %.3f s: %llu packets lost, %llu congestion events, %llu spurious episodes undone\n",
              std::chrono::duration<double>(run.elapsed).count(),
              static_cast<unsigned long long>(run.client_stats.path.lost_packets),
              static_cast<unsigned long long>(run.client_stats.path.congestion_events),
              static_cast<unsigned long long>(run.counts.spurious_undos));
  ASSERT_TRUE(run.completed);
  EXPECT_TRUE(run.intact);
  EXPECT_GT(run.client_stats.path.lost_packets, 0u);
  EXPECT_GT(run.client_stats.path.congestion_events, 0u);
  EXPECT_GT(run.counts.spurious_undos, 0u) << "reordering makes some declared losses spurious";
  EXPECT_EQ(run.counts.persistent_congestion, 0u);
}

TEST(SimTransfer, TheSameSeedReplaysTheSameRun) {
  std::vector<quic_sim::TraceEvent> first;
  std::vector<quic_sim::TraceEvent> second;
  std::vector<quic_sim::TraceEvent> other;
  const auto link = lossy_link(0.02, 0.05);
  ASSERT_TRUE(transfer_over(1 << 20, link, 5, 60s, &first).completed);
  ASSERT_TRUE(transfer_over(1 << 20, link, 5, 60s, &second).completed);
  ASSERT_TRUE(transfer_over(1 << 20, link, 6, 60s, &other).completed);
  // Two empty traces would compare equal and prove nothing.
  ASSERT_GT(first.size(), 1000u);
  EXPECT_EQ(first, second);
  // Another seed must give another run; if the seed were ignored, the equality above would still
  // hold.
  EXPECT_NE(first, other);
}

}  // namespace sim_transfer_test
}  // namespace veltra_proto::sim
