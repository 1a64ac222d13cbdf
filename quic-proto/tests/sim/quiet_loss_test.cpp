// A lightly loaded connection on a path that loses nothing: small messages both ways, then
// an idle stretch. Neither side may declare a packet lost, and the packet count stays in
// proportion to the messages, also when the keep-alive interval is configured as zero
// (taken as no keep-alive rather than a PING after every packet).

#include <gtest/gtest.h>

#include <cstdio>

#include "sim_fixture.hpp"
#include "veltra_proto/config/relay_transport.hpp"

namespace veltra_proto::sim {
namespace sim_quiet_loss_test {

// Sends one small message on a fresh unidirectional stream and reads every message that came.
struct Messenger {
  std::uint64_t received_bytes = 0;
  std::uint64_t sent_messages = 0;

  void send(Connection& connection) {
    auto id = connection.streams().open(Dir::Uni);
    if (!id) return;
    const std::vector<std::uint8_t> message(200, 0x5a);
    auto stream = connection.send_stream(*id);
    auto wrote = stream.write(platform::ByteView(message));
    if (!wrote || wrote->bytes != message.size()) return;
    if (stream.finish()) ++sent_messages;
  }

  void receive(ConnectionSlot& slot) {
    if (slot.drained || !slot.connection) return;
    Connection& connection = *slot.connection;
    while (auto id = connection.streams().accept(Dir::Uni)) pending_.push_back(*id);
    std::erase_if(pending_, [&](StreamId id) {
      auto chunks = connection.recv_stream(id).read(true);
      if (!chunks) return true;
      bool finished = false;
      for (;;) {
        auto next = chunks->next(4096);
        if (!next) break;
        if (!*next) {
          finished = true;
          break;
        }
        received_bytes += (*next)->bytes.size();
      }
      chunks->finalize();
      return finished;
    });
  }

 private:
  std::vector<StreamId> pending_;
};

struct Case {
  const char* name;
  Duration one_way;
  Duration keep_alive;
};

class SimQuietLoss : public testing::TestWithParam<Case> {};

TEST_P(SimQuietLoss, NoPacketIsDeclaredLostAndThePacketCountStaysSane) {
  const auto transport =
      std::make_shared<TransportConfig>(relay_transport_config({.keep_alive_interval = GetParam().keep_alive}));
  const quic_sim::LinkConfig link{.delay = GetParam().one_way};
  SimPair pair(SimSetup{.to_server = link, .to_client = link, .client_transport = transport,
                        .server_transport = transport});
  Messenger at_client;
  Messenger at_server;
  pair.client.app = [&](Instant, ConnectionSlot& slot) { at_client.receive(slot); };
  pair.server.app = [&](Instant, ConnectionSlot& slot) { at_server.receive(slot); };
  ASSERT_TRUE(pair.handshake());

  constexpr int MESSAGES = 300;
  for (int i = 0; i < MESSAGES; ++i) {
    at_client.send(pair.client_conn());
    pair.sim.wake(pair.client_id);
    if (i % 3 == 0) {
      at_server.send(pair.server_conn());
      pair.sim.wake(pair.server_id);
    }
    ASSERT_TRUE(pair.sim.run_for(10ms));
  }
  // Idle long enough for two keep-alives from each side when they are on.
  ASSERT_TRUE(pair.sim.run_for(12s));
  ASSERT_FALSE(pair.client.only().lost());
  ASSERT_FALSE(pair.server.only().lost());
  EXPECT_EQ(at_client.sent_messages, static_cast<std::uint64_t>(MESSAGES));
  EXPECT_EQ(at_server.received_bytes, at_client.sent_messages * 200);
  EXPECT_EQ(at_client.received_bytes, at_server.sent_messages * 200);
  EXPECT_EQ(pair.link_to_server().stats().lost, 0u);
  EXPECT_EQ(pair.link_to_client().stats().lost, 0u);

  for (Connection* connection : {&pair.client_conn(), &pair.server_conn()}) {
    const auto stats = connection->stats();
    std::printf("%s: sent_packets=%llu lost_packets=%llu congestion_events=%llu pings=%llu acks=%llu\n",
                connection->side() == Side::Client ? "client" : "server",
                static_cast<unsigned long long>(stats.path.sent_packets),
                static_cast<unsigned long long>(stats.path.lost_packets),
                static_cast<unsigned long long>(stats.path.congestion_events),
                static_cast<unsigned long long>(stats.frames_sent.ping),
                static_cast<unsigned long long>(stats.frames_sent.acks));
    EXPECT_EQ(stats.path.lost_packets, 0u);
    EXPECT_EQ(stats.path.congestion_events, 0u);
    // A message and an acknowledgement each way per send, with room for handshake and
    // keep-alives: a few packets per message, never dozens.
    EXPECT_LT(stats.path.sent_packets, 4u * MESSAGES);
    // PINGs besides those of MTU probes: the keep-alives of the idle stretch.
    const std::uint64_t keep_alives = stats.frames_sent.ping - stats.path.mtu_probes_sent;
    EXPECT_LE(keep_alives, GetParam().keep_alive == Duration::zero() ? 0u : 4u);
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, SimQuietLoss,
                         testing::Values(Case{"loopback", 20us, 5s}, Case{"wan", 15ms, 5s},
                                         Case{"loopback_zero_keep_alive", 20us, Duration::zero()}),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace sim_quiet_loss_test
}  // namespace veltra_proto::sim
