// When an ACK that is not due yet goes out: in a packet sent anyway, never alone before the
// max ACK delay ends.

#include <gtest/gtest.h>

#include "connection_pair.hpp"

namespace veltra_proto::connection::test {
namespace {

std::vector<std::vector<std::uint8_t>> write_and_transmit(ConnectionPair& pair, Connection& from, StreamId id,
                                                          std::string_view text) {
  EXPECT_TRUE(from.send_stream(id).write(platform::as_bytes(text)));
  return pair.transmit(from);
}

TEST(ConnectionAckPiggyback, AReplyCarriesTheOwedAckSoNoAckOnlyPacketFollows) {
  ConnectionPair pair;
  pair.handshake();
  pair.exchange();
  Connection& client = *pair.client;
  Connection& server = *pair.server;
  const StreamId id = *client.streams().open(Dir::Bi);
  // The client skips random packet numbers, and the first ack-eliciting packet across such a
  // gap is acknowledged at once. Data sent ahead, with the ACKs it is owed, carries the client
  // past its first skip until the next one lies well beyond the ping, which so arrives in
  // order with nothing owed.
  const auto send_ahead = [&] {
    for (auto& datagram : write_and_transmit(pair, client, id, "-")) {
      pair.deliver(server, std::move(datagram));
    }
    pair.exchange();
    pair.now += std::chrono::seconds(1);
    client.handle_timeout(pair.now);
    server.handle_timeout(pair.now);
    pair.exchange();
  };
  const auto next_skip_far_ahead = [&] {
    const auto& filter = Access::packet_number_filter(client);
    return filter.previous_skip() &&
           filter.next_skip() > Access::space(client, SpaceId::Data).next_packet_number + 16;
  };
  for (int round = 0; round < 256 && !next_skip_far_ahead(); ++round) send_ahead();
  ASSERT_TRUE(next_skip_far_ahead());
  send_ahead();
  ASSERT_EQ(server.streams().accept(Dir::Bi), id);

  for (auto& datagram : write_and_transmit(pair, client, id, "ping")) pair.deliver(server, std::move(datagram));
  const auto ack_timer = Access::timers(server).get(Timer::MaxAckDelay);
  ASSERT_TRUE(ack_timer) << "one ack-eliciting packet waits for its ACK up to the max ACK delay";
  const std::uint64_t acks_before = server.stats().frames_sent.acks;

  EXPECT_EQ(write_and_transmit(pair, server, id, "pong").size(), 1u);
  EXPECT_EQ(server.stats().frames_sent.acks, acks_before + 1) << "the reply carries the ACK";
  EXPECT_FALSE(Access::timers(server).is_armed(Timer::MaxAckDelay));

  // A second reply owes nothing: no ACK rides along again.
  EXPECT_EQ(write_and_transmit(pair, server, id, "pong again").size(), 1u);
  EXPECT_EQ(server.stats().frames_sent.acks, acks_before + 1);

  // When the ACK would have been due, nothing is left to send.
  pair.now = *ack_timer;
  server.handle_timeout(pair.now);
  EXPECT_TRUE(pair.transmit(server).empty());
}

}  // namespace
}  // namespace veltra_proto::connection::test
