// How connections end: the negotiated idle timeout, keep-alives that prevent it, an
// application close with the peer draining and both sides forgetting the connection after
// three probe timeouts, and a stateless reset from a server that lost the connection.

#include <gtest/gtest.h>

#include "sim_fixture.hpp"
#include "transfer.hpp"

namespace veltra_proto::sim {
namespace sim_lifecycle_test {

using Kind = connection::Event::Kind;

// Builds a fresh config on each call, so the two sides of a pair never share one. The idle time is
// in milliseconds; leaving out the second argument passes an empty keep-alive interval.
std::shared_ptr<TransportConfig> transport_with_idle(std::uint32_t idle_ms,
                                                     std::optional<Duration> keep_alive = std::nullopt) {
  auto transport = std::make_shared<TransportConfig>();
  transport->max_idle_timeout(VarInt::from_u32(idle_ms));
  transport->keep_alive_interval(keep_alive);
  return transport;
}

TEST(SimLifecycle, TheSmallerIdleTimeoutEndsAQuietConnectionOnBothSides) {
  // The sides offer 30 s and 10 s. The smaller value holds for the whole connection, so both are
  // expected to report 10 s.
  SimPair pair(SimSetup{.client_transport = transport_with_idle(30'000), .server_transport = transport_with_idle(10'000)});
  ASSERT_TRUE(pair.handshake());
  EXPECT_EQ(pair.client_conn().idle_timeout(), 10s);
  EXPECT_EQ(pair.server_conn().idle_timeout(), 10s);
  const Instant established = pair.sim.now();

  // Nine seconds is still inside the 10 s limit, so running out of time without a loss is the
  // passing result here.
  ASSERT_FALSE(pair.run_until([&] { return pair.client.only().lost().has_value(); }, 9s));
  std::optional<Instant> client_lost;
  std::optional<Instant> server_lost;
  // The predicate doubles as a recorder: it notes the virtual time at which each loss is first
  // seen, and stops once it has both.
  ASSERT_TRUE(pair.run_until(
      [&] {
        if (!client_lost && pair.client.only().lost()) client_lost = pair.sim.now();
        if (!server_lost && pair.server.only().lost()) server_lost = pair.sim.now();
        return client_lost && server_lost;
      },
      5s));
  EXPECT_EQ(pair.client.only().lost()->kind(), ConnectionError::Kind::TimedOut);
  EXPECT_EQ(pair.server.only().lost()->kind(), ConnectionError::Kind::TimedOut);
  // The extra 500 ms leaves room for handshake packets that arrive after `established` was taken
  // and restart the idle timer.
  EXPECT_LT(*client_lost - established, 10s + 500ms);
  EXPECT_LT(*server_lost - established, 10s + 500ms);
  // Nothing is sent to a connection that timed out; both endpoints forgot theirs.
  EXPECT_TRUE(pair.client.only().drained);
  EXPECT_TRUE(pair.server.only().drained);
  EXPECT_EQ(pair.client.endpoint().open_connections(), 0u);
  EXPECT_EQ(pair.server.endpoint().open_connections(), 0u);
}

TEST(SimLifecycle, KeepAlivesHoldAnIdleConnectionOpen) {
  // Only the client sends keep-alives. Its 3 s interval fits well within the negotiated 10 s, and
  // each ping's acknowledgement also counts as activity for the client.
  SimPair pair(SimSetup{.client_transport = transport_with_idle(30'000, 3s), .server_transport = transport_with_idle(10'000)});
  ASSERT_TRUE(pair.handshake());
  ASSERT_TRUE(pair.sim.run_for(60s));
  EXPECT_FALSE(pair.client.only().lost());
  EXPECT_FALSE(pair.server.only().lost());
  // 60 s at one ping per 3 s gives about 20; asking for 15 tolerates intervals that other traffic
  // stretches.
  EXPECT_GE(pair.client_conn().stats().frames_sent.ping, 15u);
}

TEST(SimLifecycle, ACloseDrainsThePeerAndBothForgetTheConnectionAfterThreeProbeTimeouts) {
  SimPair pair;
  ASSERT_TRUE(pair.handshake());
  ASSERT_TRUE(pair.sim.run_for(1s));
  Connection& client = pair.client_conn();
  const auto& rtt = client.path().rtt;
  // The probe timeout is computed before closing, from the client's own estimate and the server's
  // advertised acknowledgement delay. With an RTT of 20 ms, a variance of 2 ms and a delay of 25
  // ms it is 20 + 8 + 25 = 53 ms, and the client should drain 159 ms after closing.
  const Duration pto = rtt.get() + std::max<Duration>(4 * rtt.var(), 1ms) +
                       std::chrono::milliseconds(client.peer_params().max_ack_delay.into_inner());
  const Instant closed_at = pair.sim.now();
  client.close(closed_at, VarInt::constant(7), platform::Bytes::copy_from(platform::as_bytes("bye")));
  // close() was called on the connection directly, not through a node input, so the simulator has
  // to be told to poll the client for the closing packet.
  pair.sim.wake(pair.client_id);

  std::optional<Instant> client_drained;
  std::optional<Instant> server_drained;
  ASSERT_TRUE(pair.run_until(
      [&] {
        if (!client_drained && pair.client.only().drained) client_drained = pair.sim.now();
        if (!server_drained && pair.server.only().drained) server_drained = pair.sim.now();
        return client_drained && server_drained;
      },
      10s));
  const auto lost = pair.server.only().lost();
  ASSERT_TRUE(lost);
  ASSERT_EQ(lost->kind(), ConnectionError::Kind::ApplicationClosed);
  EXPECT_EQ(lost->application_close()->error_code.into_inner(), 7u);
  EXPECT_EQ(platform::as_text(lost->application_close()->reason), "bye");
  // Exact equality works because time is simulated: the drain happens at the timer's own instant.
  EXPECT_EQ(*client_drained - closed_at, 3 * pto);
  EXPECT_GE(*server_drained - closed_at, 10ms) << "the server drains from the close's arrival";
  EXPECT_EQ(pair.client.endpoint().open_connections(), 0u);
  EXPECT_EQ(pair.server.endpoint().open_connections(), 0u);
}

TEST(SimLifecycle, AServerThatLostTheConnectionAnswersWithAStatelessReset) {
  SimPair pair;
  ASSERT_TRUE(pair.handshake());
  // The client is not told, so it keeps sending with an identifier the server's endpoint no longer
  // knows.
  pair.server.forget(pair.server.only());

  Transfer transfer(1 << 20);
  pair.client.app = [&](Instant now, ConnectionSlot& slot) { transfer.send(now, slot); };
  std::uint64_t sent_after_reset = 0;
  // The node settles a connection before calling this hook, so a loss found during the same poll
  // is already visible here.
  pair.client.on_send = [&](Instant, const Transmit&, platform::ByteView) {
    if (pair.client.only().lost()) ++sent_after_reset;
  };
  pair.sim.wake(pair.client_id);
  ASSERT_TRUE(pair.run_until([&] { return pair.client.only().drained; }, 5s));
  const auto lost = pair.client.only().lost();
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->kind(), ConnectionError::Kind::Reset);
  EXPECT_EQ(sent_after_reset, 0u) << "no CONNECTION_CLOSE answers a reset";
  EXPECT_EQ(pair.client.endpoint().open_connections(), 0u);
}

}  // namespace sim_lifecycle_test
}  // namespace veltra_proto::sim
