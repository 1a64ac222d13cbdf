// A client whose address changes mid-transfer, as behind a rebinding NAT: the server
// validates the new address with a challenge it can afford within three times what the new
// address sent (RFC 9000 §8, §9.3), then carries on with the transfer both ways.

#include <gtest/gtest.h>

#include "sim_fixture.hpp"
#include "transfer.hpp"

namespace veltra_proto::sim {
namespace sim_migration_test {

const SocketAddress CLIENT_NEW_ADDRESS{IpAddress::v4({192, 0, 2, 1}), 50'001};

// What the server exchanged with the client's new address before the path was validated.
struct UnvalidatedTraffic {
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
  std::uint64_t most_sent_over_limit = 0;  // the largest excess of sent over 3 × received
};

TEST(SimMigration, AServerFollowsAClientWhosePortChangesMidTransfer) {
  struct Case {
    std::uint64_t seed;
    std::uint64_t upload;  // a client that only downloads sends nothing but small acknowledgements
  };
  for (const Case& c : {Case{1, 0}, Case{2, 0}, Case{3, 2 << 20}}) {
    SCOPED_TRACE(c.seed);
    const quic_sim::LinkConfig link{.delay = 10ms, .rate = quic_sim::mbit_per_second(20), .queue_limit = 100'000};
    SimPair pair(SimSetup{.seed = c.seed, .to_server = link, .to_client = link});
    Transfer up(c.upload);
    Transfer down(2 << 20);
    pair.client.app = [&](Instant now, ConnectionSlot& slot) {
      up.send(now, slot);
      down.receive(now, slot);
    };
    pair.server.app = [&](Instant now, ConnectionSlot& slot) {
      up.receive(now, slot);
      down.send(now, slot);
    };
    ASSERT_TRUE(pair.handshake());
    ASSERT_TRUE(pair.run_until([&] { return up.received() >= std::min<std::uint64_t>(c.upload, 512 << 10) && down.received() > (512 << 10); }, 10s));

    // The path counts as validated from the first PATH_RESPONSE the server receives after the
    // move: before it, the server may send the new address at most three times what came from it.
    const std::uint64_t responses_before = pair.server_conn().stats().frames_received.path_response;
    auto validated = [&] { return pair.server_conn().stats().frames_received.path_response > responses_before; };
    UnvalidatedTraffic traffic;
    pair.server.on_receive = [&](Instant, const quic_sim::Datagram& datagram) {
      if (datagram.source == CLIENT_NEW_ADDRESS && !validated()) traffic.received += datagram.payload.size();
    };
    pair.server.on_send = [&](Instant, const Transmit& transmit, platform::ByteView) {
      if (transmit.destination != CLIENT_NEW_ADDRESS || validated()) return;
      traffic.sent += transmit.size;
      if (traffic.sent > 3 * traffic.received) {
        traffic.most_sent_over_limit = std::max(traffic.most_sent_over_limit, traffic.sent - 3 * traffic.received);
      }
    };
    const std::uint64_t challenges_before = pair.server_conn().stats().frames_sent.path_challenge;
    // The old port is gone: what the server still sends there is lost.
    pair.sim.set_address(pair.client_id, CLIENT_NEW_ADDRESS);

    EXPECT_TRUE(pair.run_until([&] { return up.done() && down.done(); }, 60s));
    EXPECT_TRUE(up.intact()) << up.received();
    EXPECT_TRUE(down.intact()) << down.received();
    EXPECT_FALSE(pair.client.only().lost());
    EXPECT_FALSE(pair.server.only().lost());
    EXPECT_TRUE(validated());
    EXPECT_EQ(pair.server_conn().remote_address(), CLIENT_NEW_ADDRESS);
    EXPECT_GT(traffic.sent, 0u) << "the challenge goes out before the path is validated";
    EXPECT_EQ(traffic.most_sent_over_limit, 0u) << "beyond the anti-amplification limit";
    // One move, one validation: not a cycle of failed ones.
    EXPECT_LE(pair.server_conn().stats().frames_sent.path_challenge - challenges_before, 10u);
  }
}

}  // namespace sim_migration_test
}  // namespace veltra_proto::sim
