// Copies of a pair of endpoints with their established connection: the copy and the
// original each carry a whole transfer on their own.

#include <gtest/gtest.h>

#include "../../fuzz/handshake_snapshot.hpp"
#include "sim_fixture.hpp"
#include "transfer.hpp"

namespace veltra_proto::sim {
namespace sim_copy_test {

// Gives the same bytes on each call, so the recording client and the replaying client start from
// one identifier.
ConnectionId client_initial_id() {
  std::array<std::uint8_t, ClientConfig::INITIAL_ID_LENGTH> bytes{};
  bytes.fill(0x5a);
  return ConnectionId(bytes);
}

// Endpoints that issue the same identifiers every time, so that a recorded handshake replays.
std::shared_ptr<const EndpointConfig> seeded_endpoint(std::uint64_t seed) {
  auto config = std::make_shared<EndpointConfig>(EndpointConfig::make_default());
  // The seed is captured by value, and each generator made starts again from it, so a second pair
  // built from the same configuration repeats the sequence.
  config->cid_generator_maker([seed] { return std::make_unique<fuzz_support::SeededCidGenerator>(seed, seed); });
  return config;
}

// An established pair on sessions that replay one recorded handshake.
std::unique_ptr<SimPair> established_pair(std::shared_ptr<fuzz_support::HandshakeSnapshot>& snapshot) {
  SimSetup setup{.seed = 3};
  setup.client_endpoint = seeded_endpoint(1);
  setup.server_endpoint = seeded_endpoint(2);
  // Built from the setup's own crypto before the next two lines replace it with the snapshot's
  // configurations.
  snapshot = std::make_shared<fuzz_support::HandshakeSnapshot>(sim_client_crypto(setup), sim_server_crypto(setup));
  setup.client_crypto = snapshot->client_config();
  setup.server_crypto = snapshot->server_config();
  {
    // This pair exists only to run the first handshake. It is gone at the end of the block, before
    // the snapshot is closed and the second pair is built from the same setup.
    SimPair recorded(setup);
    recorded.client_config.initial_id_source(client_initial_id);
    if (!recorded.handshake()) return nullptr;
  }
  snapshot->close();
  auto pair = std::make_unique<SimPair>(setup);
  // The identifier source is not part of the setup, so each pair needs it set before its
  // handshake.
  pair->client_config.initial_id_source(client_initial_id);
  if (!pair->handshake()) return nullptr;
  return pair;
}

// Runs one transfer from client to server and reports whether it finished within 60 s with its
// data intact.
bool transfer(SimPair& pair, std::uint64_t bytes) {
  Transfer transfer(bytes);
  pair.client.app = [&](Instant now, ConnectionSlot& slot) { transfer.send(now, slot); };
  pair.server.app = [&](Instant now, ConnectionSlot& slot) { transfer.receive(now, slot); };
  // Wakes the client so that its newly set app gets to run.
  pair.sim.wake(pair.client_id);
  const bool done = pair.run_until([&] { return transfer.done(); }, 60s);
  // The callbacks refer to the local Transfer, and the pair outlives this call, so they must be
  // cleared before returning.
  pair.client.app = nullptr;
  pair.server.app = nullptr;
  return done && transfer.intact();
}

TEST(SimCopy, ACopiedPairOfEndpointsAndTheOriginalEachCarryATransferOnTheirOwn) {
  std::shared_ptr<fuzz_support::HandshakeSnapshot> snapshot;
  auto original = established_pair(snapshot);
  ASSERT_NE(original, nullptr);

  // Copied after the handshake, with the connection already open on both sides.
  SimPair copy(*original);
  EXPECT_EQ(copy.sim.now(), original->sim.now());
  EXPECT_NE(copy.client_conn().stable_id(), original->client_conn().stable_id());
  EXPECT_TRUE(transfer(copy, 300'000));
  EXPECT_EQ(copy.server.endpoint().open_connections(), 1u);

  // The original runs second, and with another size, so state shared with the copy would have a
  // chance to show up as a failed transfer.
  EXPECT_TRUE(transfer(*original, 500'000));
  for (SimPair* pair : {original.get(), &copy}) {
    EXPECT_FALSE(pair->client.only().lost());
    EXPECT_FALSE(pair->server.only().lost());
  }
}

}  // namespace sim_copy_test
}  // namespace veltra_proto::sim
