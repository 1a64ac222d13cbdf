// 1-RTT key updates across the phase change: packets reordered around it, acknowledgement of
// our own update, refused updates, and the spacing of successive updates.

#include <gtest/gtest.h>

#include "../log_capture.hpp"
#include "connection_pair.hpp"

namespace veltra_proto::connection::test {
namespace {

using log_capture::LogCapture;

// A 1-RTT packet sealed with a chosen packet key and key phase.
std::vector<std::uint8_t> seal_with(Connection& from, const crypto::PacketKey& key, bool key_phase,
                                    std::uint64_t number, std::vector<std::uint8_t> frames) {
  const auto& keys = *from.space(SpaceId::Data).crypto;
  const PacketNumber truncated(PacketNumber::Width::U32, static_cast<std::uint32_t>(number));
  return seal_packet(packet::ShortHeader{false, key_phase, from.remote_cid(), truncated}, std::move(frames), key,
                     *keys.header.local, number);
}

// Established, with a 1-RTT packet each way: an update on the very first packet of the Data
// space would not be above the largest number received (0 before any).
void establish(ConnectionPair& pair) {
  pair.handshake();
  pair.send_1rtt(*pair.client, *pair.server, {0x01});
  pair.send_1rtt(*pair.server, *pair.client, {0x01});
}

TEST(ConnectionKeyUpdate, UpdateSurvivesReorderingAcrossThePhaseChange) {
  ConnectionPair pair;
  pair.handshake();
  Connection& client = *pair.client;
  Connection& server = *pair.server;
  // A packet of the old phase, held back to arrive late.
  auto& client_data = Access::space(client, SpaceId::Data);
  const std::uint64_t late_number = client_data.take_packet_number();
  const auto late = pair.seal(client, SpaceId::Data, {0x01}, 0, late_number);

  client.force_key_update(pair.now);
  EXPECT_TRUE(client.key_phase());
  ASSERT_TRUE(Access::prev_crypto(client));
  EXPECT_FALSE(Access::prev_crypto(client)->end_packet);
  EXPECT_EQ(client.key_phase_size(),
            client.space(SpaceId::Data).crypto->packet.local->confidentiality_limit() - 10'000);
  EXPECT_EQ(client.space(SpaceId::Data).packets_under_current_keys, 0u);

  // The first packet of the new phase makes the server follow.
  pair.send_1rtt(client, server, {0x01});
  EXPECT_TRUE(server.key_phase());
  ASSERT_TRUE(Access::prev_crypto(server));
  ASSERT_TRUE(Access::prev_crypto(server)->end_packet);
  EXPECT_TRUE(Access::prev_crypto(server)->update_unacked);
  EXPECT_TRUE(server.timer(Timer::KeyDiscard));

  // The late old-phase packet still opens with the previous keys and is no update.
  pair.deliver(server, late);
  EXPECT_TRUE(server.state().is_established());
  EXPECT_TRUE(server.key_phase());
  EXPECT_TRUE(server.space(SpaceId::Data).pending_acks.ranges().contains(late_number));

  // The server's reply in the new phase tells the client its update arrived.
  pair.send_1rtt(server, client, {0x01});
  ASSERT_TRUE(Access::prev_crypto(client)->end_packet);
  const Instant discard_at = pair.now + 3 * Access::pto(client, SpaceId::Data);
  EXPECT_EQ(client.timer(Timer::KeyDiscard), discard_at);

  // No second update while the previous keys are held.
  LogCapture logs("veltra_proto::connection=debug");
  client.force_key_update(pair.now);
  EXPECT_EQ(logs.of("ignoring redundant forced key update").size(), 1u);
  EXPECT_TRUE(client.key_phase());
  client.handle_timeout(discard_at);
  EXPECT_FALSE(Access::prev_crypto(client));
}

TEST(ConnectionKeyUpdate, NextUpdateWaitsThreeProbeTimeoutsAfterTheLastWasAcknowledged) {
  ConnectionPair pair;
  establish(pair);
  Connection& client = *pair.client;
  Connection& server = *pair.server;
  client.force_key_update(pair.now);
  const std::uint64_t first_new = client.space(SpaceId::Data).next_packet_number;
  pair.send_1rtt(client, server, {0x01});
  pair.send_1rtt(server, client, {0x01});
  Access::prev_crypto(client).reset();  // the key-discard timer fired

  LogCapture logs("veltra_proto::connection=debug");
  client.force_key_update(pair.now);
  EXPECT_EQ(logs.of("deferring key update until the previous one has settled").size(), 1u);
  EXPECT_TRUE(client.key_phase());

  // The server acknowledges the first packet of the new phase.
  std::vector<std::uint8_t> ack;
  ArrayRangeSet ranges;
  ranges.insert(Range{first_new, first_new + 1});
  frame::Ack::encode(0, ranges, nullptr, ack);
  pair.send_1rtt(server, client, ack);
  ASSERT_EQ(Access::key_update_acked_at(client), pair.now);

  const Instant settled = pair.now + 3 * Access::pto(client, SpaceId::Data);
  client.force_key_update(settled - std::chrono::nanoseconds(1));
  EXPECT_TRUE(client.key_phase());
  client.force_key_update(settled);
  EXPECT_FALSE(client.key_phase());
}

TEST(ConnectionKeyUpdate, NoUpdateStartsBeforeTheHandshakeIsConfirmed) {
  ConnectionPair pair;
  Connection& client = *pair.client;
  Connection& server = *pair.server;
  for (int round = 0; round < 6 && !client.state().is_established(); ++round) {
    pair.deliver(server, pair.flight(client));
    pair.deliver(client, pair.flight(server));
  }
  pair.deliver(server, pair.flight(client));  // the client's Finished
  ASSERT_TRUE(client.state().is_established());
  ASSERT_TRUE(server.state().is_established());
  ASSERT_TRUE(client.space(SpaceId::Handshake).crypto) << "HANDSHAKE_DONE not yet received";

  LogCapture logs("veltra_proto::connection=debug");
  client.force_key_update(pair.now);
  EXPECT_FALSE(client.key_phase());
  EXPECT_EQ(logs.of("ignoring forced key update in illegal state").size(), 1u);

  pair.deliver(client, pair.flight(server));  // HANDSHAKE_DONE
  ASSERT_FALSE(client.space(SpaceId::Handshake).crypto);
  client.force_key_update(pair.now);
  EXPECT_TRUE(client.key_phase());
}

TEST(ConnectionKeyUpdate, AnUpdateOnThePeersFirstDataPacketIsAccepted) {
  ConnectionPair pair;
  pair.handshake();
  Connection& client = *pair.client;
  Connection& server = *pair.server;
  ASSERT_EQ(server.space(SpaceId::Data).dedup.next(), 0u) << "no 1-RTT packet from the client yet";
  const auto& next = *Access::next_crypto(client);
  pair.deliver(server, seal_with(client, *next.local, true, 0, {0x01}));
  EXPECT_FALSE(close_error(server));
  EXPECT_TRUE(server.key_phase());
}

TEST(ConnectionKeyUpdate, UpdateNotAboveTheLargestReceivedNumberIsAKeyUpdateError) {
  ConnectionPair pair;
  pair.handshake();
  Connection& client = *pair.client;
  Connection& server = *pair.server;
  pair.send_1rtt(client, server, {0x01});
  pair.send_1rtt(client, server, {0x01});
  const std::uint64_t largest = server.space(SpaceId::Data).largest_received_packet;
  const auto& next = *Access::next_crypto(client);
  pair.deliver(server, seal_with(client, *next.local, true, largest - 1, {0x01}));
  const auto close = close_error(server);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->code, Code::KEY_UPDATE_ERROR);
  EXPECT_EQ(close->reason, "");
}

TEST(ConnectionKeyUpdate, ASecondPeerUpdateBeforeTheFirstIsAcknowledgedIsRefused) {
  ConnectionPair pair;
  establish(pair);
  Connection& client = *pair.client;
  Connection& server = *pair.server;
  client.force_key_update(pair.now);
  pair.send_1rtt(client, server, {0x01});
  ASSERT_TRUE(Access::prev_crypto(server));
  ASSERT_TRUE(Access::prev_crypto(server)->update_unacked);
  // The client jumps ahead once more before the server answered.
  Access::prev_crypto(client).reset();
  Access::key_update_acked_at(client) = pair.now - std::chrono::hours(1);
  client.force_key_update(pair.now);
  ASSERT_FALSE(client.key_phase());
  pair.send_1rtt(client, server, {0x01});
  const auto close = close_error(server);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->code, Code::KEY_UPDATE_ERROR);
}

TEST(ConnectionKeyUpdate, NoUpdateBeforeTheConnectionIsEstablished) {
  ConnectionPair pair;
  LogCapture logs("veltra_proto::connection=debug");
  pair.client->force_key_update(pair.now);
  EXPECT_EQ(logs.of("ignoring forced key update in illegal state").size(), 1u);
  EXPECT_FALSE(pair.client->key_phase());
}

}  // namespace
}  // namespace veltra_proto::connection::test
