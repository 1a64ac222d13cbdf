// 1-RTT key updates during transfers: the routine first update after the connection's
// random 10 to 999 packets, and repeated updates while packets of both phases are reordered
// around each change.

#include <gtest/gtest.h>

#include "sim_fixture.hpp"
#include "transfer.hpp"

namespace veltra_proto::sim {
namespace sim_key_update_test {

// What one side's application sees of its first key update.
struct FirstUpdate {
  std::optional<std::uint64_t> phase_size;
  std::optional<std::uint64_t> flipped_at;  // the Data space's next packet number when first seen flipped

  void watch(const Connection& connection) {
    if (!phase_size && connection.highest_space() == SpaceId::Data) phase_size = connection.key_phase_size();
    if (!flipped_at && connection.key_phase()) flipped_at = connection.space(SpaceId::Data).next_packet_number;
  }
  // Started by this side: seen at the next input or poll after the packet count reached the
  // phase size, and a poll sends at most ten packets.
  bool started_on_time() const {
    return phase_size && flipped_at && *flipped_at >= *phase_size && *flipped_at <= *phase_size + 40;
  }
};

TEST(SimKeyUpdate, TheFirstUpdateComesAfterTheConnectionsRandomPacketCount) {
  for (std::uint64_t seed : {1, 2, 3}) {
    SCOPED_TRACE(seed);
    SimPair pair(SimSetup{.seed = seed});
    Transfer transfer(4 << 20);
    FirstUpdate client;
    FirstUpdate server;
    pair.client.app = [&](Instant now, ConnectionSlot& slot) {
      client.watch(*slot.connection);
      transfer.send(now, slot);
    };
    pair.server.app = [&](Instant now, ConnectionSlot& slot) {
      server.watch(*slot.connection);
      transfer.receive(now, slot);
    };
    ASSERT_TRUE(pair.handshake());
    for (const auto* side : {&client, &server}) {
      ASSERT_TRUE(side->phase_size);
      EXPECT_GE(*side->phase_size, 10u);
      EXPECT_LE(*side->phase_size, 999u);
    }
    pair.sim.wake(pair.client_id);
    ASSERT_TRUE(pair.run_until([&] { return transfer.done(); }, 60s));
    EXPECT_TRUE(transfer.intact());
    // Either side may be first; the other follows.
    ASSERT_TRUE(client.flipped_at && server.flipped_at);
    EXPECT_TRUE(client.started_on_time() || server.started_on_time())
        << "client " << *client.phase_size << " at " << *client.flipped_at << ", server " << *server.phase_size
        << " at " << *server.flipped_at;
  }
}

TEST(SimKeyUpdate, RepeatedUpdatesWithPacketsReorderedAcrossEachChange) {
  const quic_sim::LinkConfig link{.delay = 10ms, .reorder = 0.05, .reorder_delay = 5ms};
  SimPair pair(SimSetup{.seed = 21, .to_server = link, .to_client = link});
  Transfer transfer(16 << 20);
  int client_flips = 0;
  int server_flips = 0;
  bool client_phase = false;
  bool server_phase = false;
  Instant next_update{};
  pair.client.app = [&](Instant now, ConnectionSlot& slot) {
    Connection& connection = *slot.connection;
    if (connection.key_phase() != client_phase) {
      client_phase = connection.key_phase();
      ++client_flips;
    }
    // Asks often; the connection refuses while the previous update is still settling.
    if (connection.state().is_established() && now >= next_update) {
      connection.force_key_update(now);
      next_update = now + 20ms;
    }
    transfer.send(now, slot);
  };
  pair.server.app = [&](Instant now, ConnectionSlot& slot) {
    if (slot.connection->key_phase() != server_phase) {
      server_phase = slot.connection->key_phase();
      ++server_flips;
    }
    transfer.receive(now, slot);
  };
  ASSERT_TRUE(pair.handshake());
  pair.sim.wake(pair.client_id);
  ASSERT_TRUE(pair.run_until([&] { return transfer.done(); }, 120s));
  EXPECT_TRUE(transfer.intact());
  EXPECT_GE(client_flips, 5);
  EXPECT_GE(server_flips, client_flips - 1);
  EXPECT_FALSE(pair.client.only().lost()) << to_string(*pair.client.only().lost());
  EXPECT_FALSE(pair.server.only().lost()) << to_string(*pair.server.only().lost());
  EXPECT_GT(pair.link_to_server().stats().reordered, 0u);
}

}  // namespace sim_key_update_test
}  // namespace veltra_proto::sim
