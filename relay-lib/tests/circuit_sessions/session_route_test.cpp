// Session-routed blocks built over hop sessions: every relay opens its layer with its own
// session, the size bound never falls below the real packet, and retired sets are refused.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "hop_sessions.hpp"
#include "relay_lib/mining/session_packet.hpp"

namespace relay_lib::circuit::testing {
namespace {

std::expected<mining::FinishedSessionBlock, mining::SessionRouteError> build_and_mine(
    const session_route::PreparedSessionRoute& route, const Peer& author, std::size_t payload) {
  auto built = route.build(std::vector<std::uint8_t>(payload, 3), author.key);
  if (!built) return std::unexpected(built.error());
  const pow::AbandonFlag never(false);
  return std::move(**built).mine_and_finish(never);
}

TEST(SessionRoutedBlock, EachRelayOpensItsLayerAndProofsComeInHopOrder) {
  for (const std::size_t relays : {1u, 3u, 6u}) {
    SCOPED_TRACE(relays);
    const HopWorld world(relays);
    auto finished = build_and_mine(*world.route(), world.owner, 100);
    ASSERT_TRUE(finished) << to_string(finished.error());
    world.peel(*finished);
  }
}

TEST(SessionRoutedBlock, SizeBoundExampleAndLimits) {
  const HopWorld one(1);
  const auto route = one.route();
  EXPECT_EQ(route->first_hop_packet_size_bound(1'000, 43), 2'055u);
  // A raw block of exactly 1,048,576 bytes passes; one byte more is refused.
  EXPECT_TRUE(route->first_hop_packet_size_bound(1'048'293, 43));
  EXPECT_EQ(to_string(route->first_hop_packet_size_bound(1'048'294, 43).error()),
            "session block raw payload exceeds the block size limit");
  EXPECT_EQ(
      to_string(route->first_hop_packet_size_bound(std::numeric_limits<std::size_t>::max(), 43).error()),
      "session ciphertext size bound overflow");

  const HopWorld twelve(12);
  EXPECT_TRUE(twelve.route()->first_hop_packet_size_bound(10, 43));
  const HopWorld thirteen(13);
  EXPECT_EQ(to_string(thirteen.route()->first_hop_packet_size_bound(10, 43).error()),
            "Session envelope has an invalid proof count: 14");
}

// The bound is what upload credit is reserved for: the real packet never exceeds it.
TEST(SessionRoutedBlock, SizeBoundIsNeverBelowTheRealPacket) {
  std::mt19937 random(19);
  for (int round = 0; round < 24; ++round) {
    const std::size_t relays = 1 + random() % 6;
    const std::size_t sizes[] = {0, 1, 59, 1'000, 65'536, 524'288};
    const std::size_t payload = round < 6 ? sizes[round] : random() % 200'000;
    SCOPED_TRACE(::testing::Message() << relays << " relays, " << payload << " bytes");
    const HopWorld world(relays);
    const auto route = world.route();
    const auto bound = route->first_hop_packet_size_bound(payload, world.owner.text.size());
    ASSERT_TRUE(bound) << to_string(bound.error());
    const pow::AbandonFlag never(false);
    auto packet = mining::build_session_packet(world.owner.key, *world.end_to_end.sender, *route,
                                               std::vector<std::uint8_t>(payload, 1), never);
    ASSERT_TRUE(packet) << mining::to_string(packet.error());
    EXPECT_GE(*bound, packet->as_slice().size());
  }
}

TEST(SessionRoutedBlock, RetiredSetsAreRefusedBeforeAndAfterMining) {
  const HopWorld world(2);
  const auto route = world.route();
  world.set->live = false;
  EXPECT_EQ(to_string(route->build(std::vector<std::uint8_t>(8, 0), world.owner.key).error()),
            "Circuit sessions are retired");
  EXPECT_EQ(world.set->sessions[0]->next_sequence(), 0u);  // no sequence number taken

  world.set->live = true;
  auto built = route->build(std::vector<std::uint8_t>(8, 0), world.owner.key);
  ASSERT_TRUE(built);
  world.set->live = false;  // retired while the block is mined
  const pow::AbandonFlag never(false);
  EXPECT_EQ(to_string(std::move(**built).mine_and_finish(never).error()),
            "Circuit sessions were invalidated during mining");

  const Peer stranger;
  world.set->live = true;
  EXPECT_EQ(to_string(route->build(std::vector<std::uint8_t>(8, 0), stranger.key).error()),
            "Route session owner does not match block author");
}

TEST(SessionRoutedBlock, ExpiredMiddleHopFailsAfterTheInnerHopsTookTheirSequence) {
  platform::ManualClock clock;
  const HopWorld world(3, clock, {1h, 1min, 1h});
  clock.advance(2min);
  EXPECT_EQ(to_string(world.route()->build(std::vector<std::uint8_t>(8, 0), world.owner.key).error()),
            "Session has expired");
  EXPECT_EQ(world.set->sessions[2]->next_sequence(), 1u);  // the last hop was encrypted first
  EXPECT_EQ(world.set->sessions[0]->next_sequence(), 0u);
}

TEST(SessionRoutedBlock, OnlyTheFirstDifficultyAskedIsCached) {
  const HopWorld world(1);
  // One quantum of 1,024 bytes at one zero bit: 1,060 bytes ask for two quanta, 500 for one.
  const session_route::PreparedSessionRoute route(CircuitId::generate(), world.relays[0].text, world.target.text,
                                                  pow::MINIMUM_EXPRESS_DIFFICULTY, world.set, 1'024,
                                                  pow::MINIMUM_EXPRESS_DIFFICULTY);
  const pow::Difficulty for_1060 = route.mining_difficulty(1'060);
  const pow::Difficulty for_500 = route.mining_difficulty(500);
  EXPECT_NE(for_1060, for_500);
  EXPECT_EQ(route.mining_difficulty(1'060), for_1060);
  EXPECT_EQ(route.mining_difficulty(500), for_500);
}

// Only an express search of a few zero bits is cheap enough to run on the packing task; a
// relay that asks for more, or for memory-hard work, gets a mining job.
TEST(SessionRoutedBlock, ExpressWorkIsOnlyAShortExpressSearch) {
  const HopWorld world(1);
  pow::Difficulty steep_express = pow::MINIMUM_EXPRESS_DIFFICULTY;
  steep_express.n_bits = mining::INLINE_EXPRESS_N_BITS + 1;
  pow::Difficulty shallow_express = pow::MINIMUM_EXPRESS_DIFFICULTY;
  shallow_express.n_bits = mining::INLINE_EXPRESS_N_BITS;
  const struct {
    pow::Difficulty relay;
    bool express_work;
  } cases[] = {{pow::MINIMUM_EXPRESS_DIFFICULTY, true},
               {shallow_express, true},
               {steep_express, false},
               {pow::MINIMUM_NORMAL_DIFFICULTY, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.relay.n_bits) + (c.relay.is_express() ? " bits, express" : " bits"));
    const session_route::PreparedSessionRoute route(CircuitId::generate(), world.relays[0].text,
                                                    world.target.text, c.relay, world.set, 1'000'000,
                                                    c.relay);
    EXPECT_EQ(route.express_work(1'000), c.express_work);
  }
}

}  // namespace
}  // namespace relay_lib::circuit::testing
