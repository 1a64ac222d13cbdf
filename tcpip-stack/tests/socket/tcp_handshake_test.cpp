// The passive open of a socket bound to one peer, driven by scripted segments.

#include <gtest/gtest.h>

#include "../support/harness.hpp"

namespace brastack_test {
namespace tcp_handshake_test {

using socket::tcp::State;
using wire::tcp::Control;

TEST(TcpHandshake, SynAckCarriesWhatThePeerOffered) {
  struct Case {
    const char* name;
    bool ipv6;
    bool sack;
    std::optional<std::uint8_t> window_scale;
    std::uint16_t mss;
    std::optional<std::uint8_t> expected_scale;
    std::size_t expected_peer_mss;
    std::size_t receive_limit = 0;  // how far the receive buffer may grow
  };
  const Case cases[] = {
      {"IPv4 with everything", false, true, 7, 1460, 1, 1460},
      {"IPv6", true, true, 7, 1440, 1, 1440},
      {"no window scale, no SACK", false, false, std::nullopt, 536, std::nullopt, 536},
      // 31 bits less 16 would be 15; the largest shift is 14 (RFC 7323 section 2.3).
      {"a buffer that may grow to 1 GiB", false, true, 7, 1460, 14, 1460, std::size_t{1} << 30},
  };
  for (const Case& c : cases) {
    Harness h;
    if (c.ipv6) {
      h.peer_address = wire::ip::Ipv6Address::of(0xfd3a, 0x51c8, 0x92b4, 0, 0, 0, 0, 2);
      h.local_address = wire::ip::Ipv6Address::of(0x2001, 0xdb8, 0, 0, 0, 0, 0, 10);
    }
    h.listen();
    h.tcp().set_receive_buffer_limit(c.receive_limit);
    auto syn = h.segment(h.peer_isn, std::nullopt, Control::Syn);
    syn.max_seg_size = c.mss;
    syn.window_scale = c.window_scale;
    syn.sack_permitted = c.sack;
    auto sent = h.send(syn);
    ASSERT_EQ(sent.size(), 1u) << c.name;
    const auto& syn_ack = *sent[0].tcp;
    EXPECT_EQ(syn_ack.control, Control::Syn) << c.name;
    EXPECT_EQ(syn_ack.ack_number, h.peer_isn + 1) << c.name;
    EXPECT_EQ(syn_ack.max_seg_size, c.ipv6 ? 1440 : 1460) << c.name;  // IP MTU 1500 less the headers
    EXPECT_EQ(syn_ack.window_scale, c.expected_scale) << c.name;
    EXPECT_EQ(h.tcp().own_window_shift(), c.expected_scale.value_or(0)) << c.name;
    EXPECT_EQ(syn_ack.sack_permitted, c.sack) << c.name;
    EXPECT_EQ(syn_ack.window_len, 65535) << c.name;  // unscaled on a SYN, capped
    EXPECT_EQ(sent[0].ip.src_addr(), h.local_address) << c.name;
    EXPECT_EQ(h.tcp().state(), State::SynReceived) << c.name;
    EXPECT_EQ(h.tcp().peer_mss(), c.expected_peer_mss) << c.name;

    EXPECT_TRUE(h.send(h.segment(h.peer_isn + 1, syn_ack.seq_number + 1)).empty()) << c.name;
    EXPECT_EQ(h.tcp().state(), State::Established) << c.name;
  }
}

TEST(TcpHandshake, AWindowShiftIsUsedOnlyWhenBothSidesScale) {
  Harness scaled;
  scaled.handshake(true, 7);
  // 65,536-byte buffer: shift 1 (17 bits less 16).
  EXPECT_EQ(scaled.tcp().own_window_shift(), 1);
  Harness unscaled;
  unscaled.handshake(true, std::nullopt);
  EXPECT_EQ(unscaled.tcp().own_window_shift(), 0);
  // A later segment's window is the peer's, scaled by the peer's shift.
  scaled.send(scaled.segment(scaled.peer_isn + 1, scaled.local_isn + 1));
  EXPECT_EQ(scaled.tcp().peer_window(), 65535u << 7);
}

TEST(TcpHandshake, ListenOnceTakesOnlyItsPeer) {
  Harness h;
  h.listen();
  auto other_port = h.segment(h.peer_isn, std::nullopt, Control::Syn);
  other_port.src_port = 40001;
  auto sent = h.send(other_port);
  // Nobody takes it: the interface answers with a reset that acknowledges the SYN.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].tcp->control, Control::Rst);
  EXPECT_EQ(sent[0].tcp->ack_number, h.peer_isn + 1);
  EXPECT_EQ(h.tcp().state(), State::Listen);

  // A segment with ACK in LISTEN is not the socket's either.
  auto stray_ack = h.segment(h.peer_isn, SeqNumber(5));
  sent = h.send(stray_ack);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].tcp->control, Control::Rst);
  EXPECT_EQ(sent[0].tcp->seq_number, SeqNumber(5));
  EXPECT_EQ(h.tcp().state(), State::Listen);
}

TEST(TcpHandshake, ZeroMssSynIsIgnoredAndResetsCloseTheOneShotListener) {
  Harness h;
  h.listen();
  auto zero = h.segment(h.peer_isn, std::nullopt, Control::Syn);
  zero.max_seg_size = 0;
  EXPECT_TRUE(h.send(zero).empty());
  EXPECT_EQ(h.tcp().state(), State::Listen);

  auto syn = h.segment(h.peer_isn, std::nullopt, Control::Syn);
  ASSERT_EQ(h.send(syn).size(), 1u);
  EXPECT_TRUE(h.send(h.segment(h.peer_isn + 1, std::nullopt, Control::Rst)).empty());
  EXPECT_EQ(h.tcp().state(), State::Closed);
  EXPECT_FALSE(h.tcp().tuple());
}

TEST(TcpHandshake, WrongAckOfTheSynAckIsReset) {
  Harness h;
  h.listen();
  auto sent = h.send(h.segment(h.peer_isn, std::nullopt, Control::Syn));
  const SeqNumber isn = sent[0].tcp->seq_number;
  sent = h.send(h.segment(h.peer_isn + 1, isn + 5));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].tcp->control, Control::Rst);
  EXPECT_EQ(sent[0].tcp->seq_number, isn + 5);
  EXPECT_EQ(h.tcp().state(), State::SynReceived);
}

TEST(TcpHandshake, ACloseInSynReceivedSendsItsFinOnceTheHandshakeCompletes) {
  Harness h;
  h.listen();
  auto sent = h.send(h.segment(h.peer_isn, std::nullopt, Control::Syn));
  ASSERT_EQ(sent.size(), 1u);
  const SeqNumber isn = sent[0].tcp->seq_number;
  h.tcp().close();
  EXPECT_TRUE(h.poll().empty());  // nothing may follow an unacknowledged SYN
  // The SYN|ACK is lost: it goes out again as a SYN|ACK.
  h.advance(h.tcp().rtt().retransmission_timeout());
  sent = h.poll();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].tcp->control, Control::Syn);
  EXPECT_EQ(sent[0].tcp->seq_number, isn);

  // The ACK of the SYN|ACK is not the ACK of a FIN: the FIN goes out after it.
  sent = h.send(h.segment(h.peer_isn + 1, isn + 1));
  EXPECT_EQ(h.tcp().state(), State::FinWait1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].tcp->control, Control::Fin);
  EXPECT_EQ(sent[0].tcp->seq_number, isn + 1);
  EXPECT_EQ(sent[0].tcp->ack_number, h.peer_isn + 1);
  EXPECT_TRUE(h.send(h.segment(h.peer_isn + 1, isn + 2)).empty());
  EXPECT_EQ(h.tcp().state(), State::FinWait2);
  sent = h.send(h.segment(h.peer_isn + 1, isn + 2, Control::Fin));
  EXPECT_EQ(h.tcp().state(), State::TimeWait);
}

TEST(TcpHandshake, APeerFinCompletingTheHandshakeAfterACloseLeadsToLastAck) {
  Harness h;
  h.listen();
  const SeqNumber isn = h.send(h.segment(h.peer_isn, std::nullopt, Control::Syn))[0].tcp->seq_number;
  h.tcp().close();
  auto sent = h.send(h.segment(h.peer_isn + 1, isn + 1, Control::Fin));
  EXPECT_EQ(h.tcp().state(), State::LastAck);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].tcp->control, Control::Fin);
  EXPECT_EQ(sent[0].tcp->seq_number, isn + 1);
  EXPECT_EQ(sent[0].tcp->ack_number, h.peer_isn + 2);
  EXPECT_TRUE(h.send(h.segment(h.peer_isn + 2, isn + 2)).empty());
  EXPECT_EQ(h.tcp().state(), State::Closed);
}

TEST(TcpHandshake, APeerMssBelowTheFloorIsRaisedToIt) {
  // A device that announces an MSS of 1 would get one-byte segments, each costing the host
  // a packet: whether its SYN reached a socket or was answered with a cookie, the peer's
  // MSS is at least MIN_PEER_MSS, as a kernel raises it.
  struct Case {
    const char* name;
    std::uint16_t announced;
    bool answered;  // the SYN was answered with a cookie
    std::size_t expected;
  };
  const Case cases[] = {
      {"MSS 1", 1, false, 64},
      {"MSS 63", 63, false, 64},
      {"MSS 64", 64, false, 64},
      {"MSS 1460", 1460, false, 1460},
      {"MSS 1, from a cookie", 1, true, 64},
  };
  for (const Case& c : cases) {
    Harness h;
    if (c.answered) {
      socket::tcp::Socket tcp{socket::tcp::SocketBuffer(h.rx_capacity),
                              socket::tcp::SocketBuffer(h.tx_capacity)};
      tcp.set_nagle_enabled(false);
      const SeqNumber iss{0x9000'0001};
      ASSERT_TRUE(tcp.open_answered(socket::tcp::AnsweredSyn{h.local_endpoint(), h.peer_endpoint(),
                                                             h.peer_isn, iss, c.announced, 7, 1, true}))
          << c.name;
      h.handle = h.sockets.add(std::move(tcp));
      h.local_isn = iss;
      h.send(h.segment(h.peer_isn + 1, iss + 1));
    } else {
      h.handshake(true, 7, c.announced);
    }
    ASSERT_EQ(h.tcp().state(), State::Established) << c.name;
    EXPECT_EQ(h.tcp().peer_mss(), c.expected) << c.name;
    h.write(2000);
    const auto sent = h.poll();
    ASSERT_FALSE(sent.empty()) << c.name;
    EXPECT_EQ(sent[0].payload.size(), c.expected) << c.name;
  }
}

}  // namespace tcp_handshake_test
}  // namespace brastack_test
