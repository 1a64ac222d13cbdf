// A connection whose SYN was answered without a socket (a SYN cookie): opened from what the
// SYN asked for and the SYN|ACK announced, it waits for the ACK and then carries data both
// ways as a connection opened by its own SYN|ACK does.

#include <gtest/gtest.h>

#include "../support/harness.hpp"

namespace brastack_test {
namespace answered_syn_test {

using socket::tcp::AnsweredSyn;
using socket::tcp::State;
using wire::tcp::Control;

constexpr SeqNumber ISS{0x9000'0001};

struct AnsweredCase {
  const char* name;
  bool ipv6;
  std::uint16_t peer_mss;
  std::optional<std::uint8_t> peer_window_scale;
  bool sack;
  bool timestamps;
};

TEST(AnsweredSyn, TheAnsweringAckCompletesTheHandshakeAndTheConnectionKeepsWhatTheSynAsked) {
  const AnsweredCase cases[] = {
      {"window scale, SACK and timestamps", false, 1400, 7, true, true},
      {"IPv6", true, 1220, 2, true, true},
      {"MSS alone, without timestamps", false, 536, std::nullopt, false, false},
  };
  for (const AnsweredCase& c : cases) {
    Harness h;
    if (c.ipv6) {
      h.peer_address = wire::ip::Ipv6Address::of(0xfd3a, 0x51c8, 0x92b4, 0, 0, 0, 0, 2);
      h.local_address = wire::ip::Ipv6Address::of(0x2001, 0xdb8, 0, 0, 0, 0, 0, 10);
    }
    socket::tcp::Socket tcp{socket::tcp::SocketBuffer(h.rx_capacity), socket::tcp::SocketBuffer(h.tx_capacity)};
    tcp.set_nagle_enabled(false);
    std::uint32_t clock = 5000;
    tcp.set_tsval_generator([&clock] { return clock; });
    const std::uint8_t own_shift = socket::tcp::window_shift_for(h.rx_capacity);
    ASSERT_TRUE(tcp.open_answered(AnsweredSyn{h.local_endpoint(), h.peer_endpoint(), h.peer_isn, ISS, c.peer_mss,
                                              c.peer_window_scale, own_shift, c.sack, c.timestamps}))
        << c.name;
    h.handle = h.sockets.add(std::move(tcp));
    EXPECT_EQ(h.tcp().state(), State::SynReceived) << c.name;
    // The SYN|ACK went out before the socket existed: nothing goes again.
    EXPECT_TRUE(h.poll().empty()) << c.name;

    // The ACK that answered it, with the first bytes.
    auto ack = h.segment(h.peer_isn + 1, ISS + 1, Control::Psh);
    ack.payload = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("hello"), 5);
    if (c.timestamps) ack.timestamp = wire::tcp::TimestampRepr{777, 4990};
    h.send(ack);
    EXPECT_EQ(h.tcp().state(), State::Established) << c.name;
    EXPECT_EQ(h.read_all(), "hello") << c.name;
    EXPECT_EQ(h.tcp().peer_mss(), c.peer_mss) << c.name;
    EXPECT_EQ(h.tcp().peer_sack_permitted(), c.sack) << c.name;
    EXPECT_EQ(h.tcp().peer_window(), std::size_t{65535} << c.peer_window_scale.value_or(0)) << c.name;

    // Data the other way: segments of the peer's MSS (less the timestamp option's 12 bytes),
    // each acknowledging the bytes and with the window in the announced scale.
    clock = 5100;
    ASSERT_EQ(h.write(3000), 3000u) << c.name;
    const auto sent = h.poll();
    ASSERT_FALSE(sent.empty()) << c.name;
    const std::size_t payload = c.peer_mss - (c.timestamps ? 12 : 0);
    SeqNumber next = ISS + 1;
    for (const Sent& segment : sent) {
      ASSERT_TRUE(segment.tcp) << c.name;
      EXPECT_EQ(segment.tcp->seq_number, next) << c.name;
      EXPECT_LE(segment.payload.size(), payload) << c.name;
      EXPECT_EQ(segment.tcp->ack_number, h.peer_isn + 6) << c.name;
      const std::size_t shift = c.peer_window_scale ? own_shift : 0;
      EXPECT_EQ(segment.tcp->window_len,
                std::min<std::size_t>(h.rx_capacity >> shift, 0xffff))
          << c.name;
      EXPECT_EQ(segment.tcp->timestamp.has_value(), c.timestamps) << c.name;
      if (c.timestamps) EXPECT_EQ(segment.tcp->timestamp, (wire::tcp::TimestampRepr{5100, 777})) << c.name;
      next = next + segment.payload.size();
    }
    EXPECT_EQ(sent.front().payload.size(), payload) << c.name;
    EXPECT_EQ(next, ISS + 3001) << c.name;
  }
}

TEST(AnsweredSyn, AnAckOfAnotherSequenceNumberIsResetAndAResetClosesIt) {
  Harness h;
  socket::tcp::Socket tcp{socket::tcp::SocketBuffer(h.rx_capacity), socket::tcp::SocketBuffer(h.tx_capacity)};
  ASSERT_TRUE(tcp.open_answered(AnsweredSyn{h.local_endpoint(), h.peer_endpoint(), h.peer_isn, ISS}));
  h.handle = h.sockets.add(std::move(tcp));
  auto sent = h.send(h.segment(h.peer_isn + 1, ISS + 5));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].tcp->control, Control::Rst);
  EXPECT_EQ(h.tcp().state(), State::SynReceived);
  EXPECT_TRUE(h.send(h.segment(h.peer_isn + 1, std::nullopt, Control::Rst)).empty());
  EXPECT_EQ(h.tcp().state(), State::Closed);
  EXPECT_FALSE(h.tcp().tuple());
}

}  // namespace answered_syn_test
}  // namespace brastack_test
