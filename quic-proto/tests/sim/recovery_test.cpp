// Recovery from what a path does to a transfer: a blackout (probe timeouts backing off,
// persistent congestion, the transfer resuming), and path MTU discovery up to its ceiling
// with the fall back when the path starts dropping large datagrams.

#include <gtest/gtest.h>

#include "counting_controller.hpp"
#include "sim_fixture.hpp"
#include "veltra_proto/congestion/cubic.hpp"
#include "transfer.hpp"

namespace veltra_proto::sim {
namespace sim_recovery_test {

TEST(SimRecovery, ABlackoutBacksProbesOffDeclaresPersistentCongestionAndTheTransferResumes) {
  auto factory = std::make_shared<CountingFactory>(congestion::CubicConfig::make());
  auto transport = std::make_shared<TransportConfig>();
  transport->congestion_controller_factory(factory).max_idle_timeout(VarInt::constant(120'000));
  auto server_transport = std::make_shared<TransportConfig>();
  server_transport->max_idle_timeout(VarInt::constant(120'000));
  // 10 Mbit/s: the transfer takes a few seconds, so the blackout falls in its middle.
  const quic_sim::LinkConfig link{.delay = 10ms, .rate = quic_sim::mbit_per_second(10), .queue_limit = 50'000};
  SimPair pair(SimSetup{.to_server = link, .to_client = link, .client_transport = transport,
                        .server_transport = server_transport});
  Transfer transfer(4 << 20);
  pair.client.app = [&](Instant now, ConnectionSlot& slot) { transfer.send(now, slot); };
  pair.server.app = [&](Instant now, ConnectionSlot& slot) { transfer.receive(now, slot); };
  ASSERT_TRUE(pair.handshake());
  pair.sim.wake(pair.client_id);
  ASSERT_TRUE(pair.sim.run_for(500ms));
  ASSERT_FALSE(transfer.done());

  std::vector<Instant> sends_in_blackout;
  pair.client.on_send = [&](Instant now, const Transmit&, platform::ByteView) { sends_in_blackout.push_back(now); };
  pair.link_to_server().config().up = false;
  pair.link_to_client().config().up = false;
  const Instant blackout = pair.sim.now();
  ASSERT_TRUE(pair.sim.run_for(20s));
  EXPECT_GE(pair.client_conn().pto_count(), 4u);

  // Probes after the data in flight: each wait is twice the one before.
  std::vector<Duration> gaps;
  for (std::size_t i = 1; i < sends_in_blackout.size(); ++i) {
    if (sends_in_blackout[i] - sends_in_blackout[i - 1] > 50ms) gaps.push_back(sends_in_blackout[i] - sends_in_blackout[i - 1]);
  }
  ASSERT_GE(gaps.size(), 4u) << "sends in the blackout from " << blackout.time_since_epoch().count();
  for (std::size_t i = 1; i < gaps.size(); ++i) {
    const double ratio = std::chrono::duration<double>(gaps[i]) / std::chrono::duration<double>(gaps[i - 1]);
    EXPECT_NEAR(ratio, 2.0, 0.1) << "gap " << i;
  }

  pair.client.on_send = nullptr;
  pair.link_to_server().config().up = true;
  pair.link_to_client().config().up = true;
  ASSERT_TRUE(pair.run_until([&] { return transfer.done(); }, 120s));
  EXPECT_TRUE(transfer.intact());
  EXPECT_EQ(pair.client_conn().pto_count(), 0u);
  EXPECT_GE(factory->counts().persistent_congestion, 1u);
  EXPECT_LE(factory->counts().window_after_persistent, 2u * 1452u) << "the minimum window";
}

TEST(SimRecovery, MtuDiscoveryReachesTheCeilingAndFallsBackWhenLargeDatagramsVanish) {
  auto transport = std::make_shared<TransportConfig>();
  transport->max_idle_timeout(VarInt::constant(300'000));
  SimPair pair(SimSetup{.client_transport = transport, .server_transport = transport});
  Transfer transfer(16 << 20);
  pair.client.app = [&](Instant now, ConnectionSlot& slot) { transfer.send(now, slot); };
  pair.server.app = [&](Instant now, ConnectionSlot& slot) { transfer.receive(now, slot); };
  ASSERT_TRUE(pair.handshake());
  pair.sim.wake(pair.client_id);
  ASSERT_TRUE(pair.run_until([&] { return pair.client_conn().path().current_mtu() == 1452; }, 10s));
  EXPECT_GE(pair.client_conn().stats().path.mtu_probes_sent, 1u);
  ASSERT_FALSE(transfer.done());

  // The path now drops what is larger than 1,300 bytes, without telling anyone.
  pair.link_to_server().config().mtu = 1300;
  pair.link_to_client().config().mtu = 1300;
  ASSERT_TRUE(pair.run_until([&] { return transfer.done(); }, 120s));
  EXPECT_TRUE(transfer.intact());
  const auto stats = pair.client_conn().stats();
  EXPECT_GE(stats.path.black_holes_found, 1u);
  EXPECT_LE(stats.path.current_mtu, 1300u);
  EXPECT_FALSE(pair.client.only().lost());
}

}  // namespace sim_recovery_test
}  // namespace veltra_proto::sim
