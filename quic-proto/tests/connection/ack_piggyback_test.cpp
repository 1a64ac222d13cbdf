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
  for (auto& datagram : write_and_transmit(pair, client, id, "ping")) pair.deliver(server, std::move(datagram));
  ASSERT_EQ(server.streams().accept(Dir::Bi), id);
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
