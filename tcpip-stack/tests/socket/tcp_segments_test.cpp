// Segment processing of an established connection, driven by scripted segments.

#include <gtest/gtest.h>

#include "../support/harness.hpp"

namespace brastack_test {
namespace tcp_segments_test {

using socket::tcp::State;
using time::Duration;
using wire::tcp::Control;

std::vector<std::uint8_t> data(std::size_t count, std::uint8_t fill = 'a') {
  return std::vector<std::uint8_t>(count, fill);
}

// A data segment from the peer; its payload lives in `storage`.
wire::tcp::Repr data_segment(Harness& h, SeqNumber seq, const std::vector<std::uint8_t>& storage,
                             Control control = Control::Psh) {
  auto repr = h.segment(seq, h.tcp().snd_nxt(), control);
  repr.payload = storage;
  return repr;
}

std::size_t count_acks(const std::vector<Sent>& sent) {
  std::size_t acks = 0;
  for (const auto& s : sent) acks += s.tcp && s.payload.empty() && s.tcp->control == Control::None;
  return acks;
}

TEST(TcpSegments, ChallengeAcksAreLimitedToOneASecond) {
  Harness h;
  h.handshake();
  const auto old = data(10);
  // Data far below RCV.NXT, then an ACK for bytes never sent.
  auto sent = h.send(data_segment(h, h.peer_isn - 100000, old));
  EXPECT_EQ(count_acks(sent), 1u);
  sent = h.send(h.segment(h.peer_isn + 1, h.local_isn + 1000));
  EXPECT_EQ(count_acks(sent), 0u);
  h.advance(Duration::from_millis(999));
  EXPECT_EQ(count_acks(h.send(data_segment(h, h.peer_isn - 100000, old))), 0u);
  h.advance(Duration::from_millis(1));
  sent = h.send(h.segment(h.peer_isn + 1, h.local_isn + 1000));
  ASSERT_EQ(count_acks(sent), 1u);
  EXPECT_EQ(sent[0].tcp->ack_number, h.peer_isn + 1);
  EXPECT_EQ(sent[0].tcp->seq_number, h.local_isn + 1);
}

TEST(TcpSegments, DataWithAnOldButAcceptableAckIsTakenAndAFarOlderAckIsChallenged) {
  // An ACK from SND.UNA - MAX.SND.WND up to SND.NXT is acceptable (RFC 5961 section 5.2):
  // one below SND.UNA is only old, as reordering makes it, and only the ACK field of its
  // segment is ignored (RFC 9293 section 3.10.7.4), the window with it; the data is taken.
  // One older still is discarded and answered with an ACK, at most one a second.
  struct Case {
    const char* name;
    std::size_t below;  // SND.UNA less the segment's ACK
    bool taken;
  };
  // Without window scaling the peer's largest window is 65,535 bytes.
  const Case cases[] = {
      {"50 below SND.UNA", 50, true},
      {"at SND.UNA less the largest window", 65535, true},
      {"one further", 65536, false},
      {"a million below", 1000000, false},
  };
  for (const Case& c : cases) {
    Harness h;
    h.handshake(true, std::nullopt);
    h.write(1000);
    h.poll();
    const SeqNumber una = h.local_isn + 1001;
    h.send(h.segment(h.peer_isn + 1, una));
    ASSERT_EQ(h.tcp().snd_una(), una) << c.name;
    const auto ten = data(10, 'o');
    auto old = data_segment(h, h.peer_isn + 1, ten);
    old.ack_number = una - c.below;
    old.window_len = 0;
    const auto drops = h.iface.drops();
    auto sent = h.send(old);
    EXPECT_EQ(h.tcp().peer_window(), 65535u) << c.name;
    EXPECT_EQ(h.tcp().snd_una(), una) << c.name;
    if (count_acks(sent) != 1u) {
      ADD_FAILURE() << c.name << ": " << count_acks(sent) << " ACKs";
      continue;
    }
    if (c.taken) {
      EXPECT_EQ(sent[0].tcp->ack_number, h.peer_isn + 11) << c.name;
      EXPECT_EQ(h.read_all(), std::string(10, 'o')) << c.name;
      EXPECT_EQ(moved_drop_counters(drops, h.iface.drops()), std::vector<std::string>{}) << c.name;
      continue;
    }
    EXPECT_EQ(sent[0].tcp->ack_number, h.peer_isn + 1) << c.name;
    EXPECT_EQ(h.read_all(), "") << c.name;
    // Challenge ACKs share one budget of one a second.
    EXPECT_TRUE(h.send(old).empty()) << c.name;
    h.advance(Duration::from_secs(1));
    EXPECT_EQ(count_acks(h.send(old)), 1u) << c.name;
    EXPECT_EQ(h.read_all(), "") << c.name;
    EXPECT_EQ(moved_drop_counters(drops, h.iface.drops()),
              (std::vector<std::string>{"tcp_unacceptable_ack +3", "tcp_challenge_ack_limited +1"}))
        << c.name;
  }
}

TEST(TcpSegments, OutOfOrderDataIsAckedAtOnceWithOneSackBlock) {
  Harness h;
  h.handshake();
  const auto first = data(100, 'a'), second = data(100, 'b');
  auto sent = h.send(data_segment(h, h.peer_isn + 101, second));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].tcp->ack_number, h.peer_isn + 1);
  ASSERT_TRUE(sent[0].tcp->sack_ranges[0]);
  EXPECT_EQ(sent[0].tcp->sack_ranges[0]->first, (h.peer_isn + 101).value());
  EXPECT_EQ(sent[0].tcp->sack_ranges[0]->second, (h.peer_isn + 201).value());
  // The hole filled: everything in order, acknowledged at once.
  sent = h.send(data_segment(h, h.peer_isn + 1, first));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].tcp->ack_number, h.peer_isn + 201);
  EXPECT_EQ(h.read_all(), std::string(100, 'a') + std::string(100, 'b'));
  // No second ACK follows for the same data.
  h.advance(Duration::from_millis(20));
  EXPECT_TRUE(h.poll().empty());
}

TEST(TcpSegments, TheAnnouncedRightEdgeNeverMovesLeft) {
  // A 1 MiB receive buffer announces its window in units of 32 bytes (shift 5). Segments of
  // 1,001 bytes that nobody reads take the free space down by amounts that are not whole
  // units: rounded down, the window ended up to a unit short of the edge announced before
  // (RFC 9293 section 3.8.6).
  Harness h;
  h.rx_capacity = 1 << 20;
  h.handshake();
  ASSERT_EQ(h.tcp().own_window_shift(), 5);
  std::optional<SeqNumber> edge;
  std::size_t acks = 0;
  const auto note = [&](const std::vector<Sent>& sent) {
    for (const auto& s : sent) {
      if (!s.tcp || !s.tcp->ack_number) continue;
      ++acks;
      const SeqNumber announced = *s.tcp->ack_number + (static_cast<std::size_t>(s.tcp->window_len) << 5);
      if (edge) {
        EXPECT_GE(announced, *edge) << "ACK " << acks;
      }
      if (!edge || announced > *edge) edge = announced;
    }
  };
  const auto piece = data(1001);
  SeqNumber seq = h.peer_isn + 1;
  for (int i = 0; i < 64; ++i) {
    note(h.send(data_segment(h, seq, piece)));
    seq = seq + piece.size();
    h.advance(Duration::from_millis(20));  // past any delayed ACK
    note(h.poll());
  }
  EXPECT_GE(acks, 32u);
}

TEST(TcpSegments, NewDataForAnApplicationThatLetGoIsAnsweredWithAReset) {
  // The application read 100 bytes, closed, and let go of the connection: data it can never
  // read draws a reset at the segment's ACK number (RFC 1122 section 4.2.2.13) and the
  // connection ends, rather than filling a window nobody empties. Data that arrived before
  // is only acknowledged again; an application that still reads gets its data.
  struct Case {
    const char* name;
    bool orphaned;
    std::int64_t offset;  // from RCV.NXT
    bool reset;
  };
  const Case cases[] = {
      {"in order", true, 0, true},
      {"out of order", true, 500, true},
      {"reaching past what arrived", true, -50, true},
      {"sent again", true, -100, false},
      {"beyond the window", true, 65536, false},
      {"in order, the application still reading", false, 0, false},
  };
  for (const Case& c : cases) {
    Harness h;
    h.handshake();
    const auto first = data(100, 'f');
    h.send(data_segment(h, h.peer_isn + 1, first));
    EXPECT_EQ(h.read_all(), std::string(100, 'f')) << c.name;
    h.tcp().close();
    h.poll();
    if (c.orphaned) h.tcp().set_orphaned(h.now);
    const SeqNumber rcv_nxt = h.peer_isn + 101;
    const SeqNumber seq = c.offset >= 0 ? rcv_nxt + static_cast<std::size_t>(c.offset)
                                        : rcv_nxt - static_cast<std::size_t>(-c.offset);
    const auto more = data(100, 'm');
    const auto segment = data_segment(h, seq, more);
    const auto drops = h.iface.drops();
    const auto sent = h.send(segment);
    const bool reset = !sent.empty() && sent[0].tcp->control == Control::Rst;
    EXPECT_EQ(reset, c.reset) << c.name;
    EXPECT_EQ(h.tcp().state() == State::Closed, c.reset) << c.name;
    if (!c.reset) continue;
    EXPECT_EQ(sent.size(), 1u) << c.name;
    EXPECT_EQ(sent[0].tcp->seq_number, *segment.ack_number) << c.name;
    EXPECT_FALSE(h.tcp().tuple()) << c.name;
    EXPECT_EQ(moved_drop_counters(drops, h.iface.drops()), std::vector<std::string>{"tcp_data_after_close +1"})
        << c.name;
  }
}

TEST(TcpSegments, SackBlocksGiveWayToTheDataWhereASmallMssHasNoRoomForBoth) {
  // The peer's MSS leaves out options (RFC 6691): with n holes in the peer's data, n SACK
  // blocks take 4 + 8n bytes of every segment. Where they took all of an MSS that small,
  // the segment meant to carry data left as a bare ACK, and the next pass sent it again,
  // without end. Each segment now carries data, with fewer blocks, or no segment goes; and
  // where the timestamps leave no room at all, nothing waits to be sent. Such MSS values
  // lie below the socket's floor, which the test lowers.
  struct Case {
    const char* name;
    std::uint16_t mss;
    std::size_t holes;
    bool timestamps;
    bool data_fits;
  };
  const Case cases[] = {
      {"MSS 12, one hole", 12, 1, false, true},
      {"MSS 20, two holes", 20, 2, false, true},
      {"MSS 28, three holes", 28, 3, false, true},
      {"MSS 36, four holes", 36, 4, false, true},
      {"MSS 20 beside timestamps, one hole", 20, 1, true, true},
      {"MSS 12, all of it the timestamps'", 12, 1, true, false},
  };
  constexpr std::size_t DATA = 600;
  for (const Case& c : cases) {
    Harness h;
    h.min_peer_mss = 1;
    h.handshake(true, 7, c.mss);
    if (c.timestamps) h.tcp().set_tsval_generator([] { return 7u; });
    const auto piece = data(10, 'p');
    for (std::size_t i = 1; i <= c.holes; ++i) h.send(data_segment(h, h.peer_isn + 1 + 100 * i, piece));
    ASSERT_EQ(h.tcp().assembler().run_count(), c.holes) << c.name;
    ASSERT_EQ(h.write(DATA), DATA) << c.name;

    // The peer sends nothing more for two minutes.
    std::vector<bool> delivered(DATA, false);
    std::size_t segments = 0;
    const auto take = [&](const std::vector<Sent>& sent) {
      for (const Sent& s : sent) {
        ++segments;
        // Only data counts: not an ACK, nor a keep-alive's byte.
        if (s.payload.empty() || !(s.tcp->seq_number > h.local_isn)) continue;
        EXPECT_LE(s.tcp->header_len() - wire::tcp::HEADER_LEN + s.payload.size(), c.mss) << c.name;
        const std::size_t offset = s.tcp->seq_number - (h.local_isn + 1);
        for (std::size_t i = 0; i < s.payload.size() && offset + i < DATA; ++i) delivered[offset + i] = true;
      }
    };
    const time::Instant end = h.now + Duration::from_secs(120);
    while (h.now < end && segments <= DATA) {
      take(h.poll());
      h.advance(Duration::from_millis(50));
    }
    // Every byte once, in segments of at least 8 bytes, and at each of the backed-off timer's
    // twenty-odd expiries an MSS's worth again.
    EXPECT_LE(segments, c.data_fits ? DATA / 8 + 128 : 8) << c.name;
    const auto arrived = static_cast<std::size_t>(std::count(delivered.begin(), delivered.end(), true));
    EXPECT_EQ(arrived, c.data_fits ? DATA : 0) << c.name;
  }
}

TEST(TcpSegments, InOrderDataWinsOverOutOfOrderRunsWhenTheAssemblerIsFull) {
  Harness h;
  h.handshake();
  const auto piece = data(10, 'z');
  // Runs with holes between them fill the assembler.
  const std::size_t runs = h.tcp().assembler().max_runs();
  for (std::size_t i = 0; i < runs; ++i) h.send(data_segment(h, h.peer_isn + 1 + 30 + 20 * i, piece));
  ASSERT_EQ(h.tcp().assembler().run_count(), runs);
  ASSERT_TRUE(h.tcp().assembler().to_string().starts_with("[ (30) 10 (10) 10 (10) 10 "));
  // In-order data that does not reach the first run still goes in.
  const auto head = data(10, 'h');
  auto sent = h.send(data_segment(h, h.peer_isn + 1, head));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].tcp->ack_number, h.peer_isn + 11);
  EXPECT_EQ(h.read_all(), std::string(10, 'h'));
}

TEST(TcpSegments, FinBeyondRcvNxtWaitsForTheGap) {
  Harness h;
  h.handshake();
  const auto first = data(10, 'a'), last = data(10, 'b');
  h.send(data_segment(h, h.peer_isn + 11, last, Control::Fin));
  EXPECT_EQ(h.tcp().state(), State::Established);
  h.send(data_segment(h, h.peer_isn + 1, first));
  EXPECT_EQ(h.tcp().state(), State::Established);
  // The peer sends its FIN again once the gap is filled.
  auto sent = h.send(data_segment(h, h.peer_isn + 11, last, Control::Fin));
  EXPECT_EQ(h.tcp().state(), State::CloseWait);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().tcp->ack_number, h.peer_isn + 22);
  EXPECT_EQ(h.read_all(), std::string(10, 'a') + std::string(10, 'b'));
  auto after = h.tcp().recv([](std::span<const std::uint8_t>) { return std::size_t{0}; });
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), socket::tcp::RecvError::Finished);
}

TEST(TcpSegments, SixteenQuickAcksThenDelayedOnes) {
  Harness h;
  h.handshake();
  const auto piece = data(100);
  SeqNumber seq = h.peer_isn + 1;
  for (int i = 0; i < 16; ++i, seq += 100) {
    ASSERT_EQ(count_acks(h.send(data_segment(h, seq, piece))), 1u) << i;
  }
  EXPECT_EQ(count_acks(h.send(data_segment(h, seq, piece))), 0u);
  seq += 100;
  h.advance(Duration::from_millis(9));
  EXPECT_EQ(count_acks(h.poll()), 0u);
  h.advance(Duration::from_millis(1));
  EXPECT_EQ(count_acks(h.poll()), 1u);
  // More than one MSS unacknowledged forces the ACK out.
  const auto large = data(1000);
  EXPECT_EQ(count_acks(h.send(data_segment(h, seq, large))), 0u);
  seq += 1000;
  EXPECT_EQ(count_acks(h.send(data_segment(h, seq, large))), 1u);
}

// Sends `count` full segments from the socket; their sequence numbers.
std::vector<SeqNumber> sent_data(const std::vector<Sent>& sent) {
  std::vector<SeqNumber> seqs;
  for (const auto& s : sent) {
    if (s.tcp && !s.payload.empty()) seqs.push_back(s.tcp->seq_number);
  }
  return seqs;
}

TEST(TcpSegments, ThirdDuplicateAckStartsFastRetransmit) {
  Harness h;
  h.handshake();
  h.write(5 * 1460);
  const auto out = sent_data(h.poll());
  ASSERT_EQ(out.size(), 5u);
  const SeqNumber una = h.local_isn + 1;
  // The first segment is lost: the peer acknowledges nothing new, three times.
  auto dup = h.segment(h.peer_isn + 1, una);
  EXPECT_TRUE(sent_data(h.send(dup)).empty());
  EXPECT_TRUE(sent_data(h.send(dup)).empty());
  const auto resent = sent_data(h.send(dup));
  ASSERT_FALSE(resent.empty());
  EXPECT_EQ(resent[0], una);
  EXPECT_EQ(h.tcp().recovery_point(), una + 5 * 1460);
}

TEST(TcpSegments, AcksWithDataOrANewWindowAreNotDuplicates) {
  struct Case {
    const char* name;
    bool payload;
    std::uint16_t window;
  };
  const Case cases[] = {{"with payload", true, 65535}, {"new window", false, 1000}};
  for (const Case& c : cases) {
    Harness h;
    h.handshake();
    h.write(3 * 1460);
    h.poll();
    const SeqNumber una = h.local_isn + 1;
    const auto piece = data(1);
    SeqNumber peer_seq = h.peer_isn + 1;
    for (int i = 0; i < 5; ++i) {
      auto repr = h.segment(peer_seq, una);
      if (c.payload) {
        repr.payload = piece;
        peer_seq += 1;
      }
      repr.window_len = static_cast<std::uint16_t>(c.window + i);
      h.send(repr);
    }
    EXPECT_EQ(h.tcp().duplicate_acks(), 0) << c.name;
    EXPECT_NE(h.tcp().timer().kind(), socket::tcp::Timer::Kind::FastRetransmit) << c.name;
  }
}

TEST(TcpSegments, AtTheRecoveryPointOnlySackedDataBeyondItRestartsFastRetransmit) {
  Harness h;
  h.handshake();
  h.write(4 * 1460);
  h.poll();
  const SeqNumber una = h.local_isn + 1;
  // The retransmission timer expires: everything is sent again, the recovery point is set.
  h.advance(Duration::from_millis(700));
  ASSERT_FALSE(sent_data(h.poll()).empty());
  const SeqNumber point = *h.tcp().recovery_point();
  EXPECT_EQ(point, una + 4 * 1460);
  // More data goes out beyond the point.
  h.write(2 * 1460);
  h.send(h.segment(h.peer_isn + 1, point));
  // Duplicate ACKs at the point without SACK do not start fast retransmit ...
  auto at_point = h.segment(h.peer_isn + 1, point);
  for (int i = 0; i < 4; ++i) h.send(at_point);
  EXPECT_NE(h.tcp().timer().kind(), socket::tcp::Timer::Kind::FastRetransmit);
  // ... with SACKed data beyond it, they do.
  at_point.sack_ranges[0] = std::pair{(point + 1460).value(), (point + 2920).value()};
  h.inject(at_point);
  h.iface.poll(h.now, h.device, h.sockets);  // consumes the segment; the retransmission follows
  const auto resent = sent_data(h.take_sent());
  ASSERT_FALSE(resent.empty());
  EXPECT_EQ(resent[0], point);
}

TEST(TcpSegments, RecvOnCloseWaitGivesTheDataThenFinished) {
  Harness h;
  h.handshake();
  const auto ten = data(10, 'q');
  h.send(data_segment(h, h.peer_isn + 1, ten, Control::Fin));
  ASSERT_EQ(h.tcp().state(), State::CloseWait);
  EXPECT_EQ(h.read_all(), std::string(10, 'q'));
  EXPECT_EQ(h.tcp().recv([](auto) { return std::size_t{0}; }).error(), socket::tcp::RecvError::Finished);
}

TEST(TcpSegments, OrderlyCloseFromOurSideThroughTimeWait) {
  Harness h;
  h.handshake();
  h.tcp().close();
  auto sent = h.poll();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].tcp->control, Control::Fin);
  EXPECT_EQ(h.tcp().state(), State::FinWait1);
  h.send(h.segment(h.peer_isn + 1, h.local_isn + 2));
  EXPECT_EQ(h.tcp().state(), State::FinWait2);
  sent = h.send(h.segment(h.peer_isn + 1, h.local_isn + 2, Control::Fin));
  EXPECT_EQ(h.tcp().state(), State::TimeWait);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().tcp->ack_number, h.peer_isn + 2);
}

TEST(TcpSegments, ResetsAndSynsOnAnEstablishedConnectionAreJudgedByRfc5961) {
  struct Case {
    const char* name;
    std::int64_t offset;  // from RCV.NXT
    Control control;
    bool with_ack;
    bool challenge_ack;
    State after;
  };
  // The receive buffer holds 65,536 bytes: the window runs from RCV.NXT to RCV.NXT + 65,536.
  const Case cases[] = {
      {"RST at RCV.NXT", 0, Control::Rst, false, false, State::Closed},
      {"RST|ACK at RCV.NXT", 0, Control::Rst, true, false, State::Closed},
      {"RST inside the window", 100, Control::Rst, false, true, State::Established},
      {"RST at the window's last byte", 65535, Control::Rst, true, true, State::Established},
      {"RST just beyond the window", 65536, Control::Rst, false, false, State::Established},
      {"RST just below RCV.NXT", -1, Control::Rst, false, false, State::Established},
      {"RST far below RCV.NXT", -100000, Control::Rst, true, false, State::Established},
      {"SYN in the window", 10, Control::Syn, false, true, State::Established},
      {"SYN far outside it", 1000000, Control::Syn, false, true, State::Established},
      {"SYN|ACK", 0, Control::Syn, true, true, State::Established},
  };
  for (const Case& c : cases) {
    Harness h;
    h.handshake();
    const SeqNumber rcv_nxt = h.peer_isn + 1;
    const SeqNumber seq = c.offset >= 0 ? rcv_nxt + static_cast<std::size_t>(c.offset)
                                        : rcv_nxt - static_cast<std::size_t>(-c.offset);
    auto repr = h.segment(seq, c.with_ack ? std::optional(h.local_isn + 1) : std::nullopt, c.control);
    const auto sent = h.send(repr);
    EXPECT_EQ(h.tcp().state(), c.after) << c.name;
    if (!c.challenge_ack) {
      EXPECT_TRUE(sent.empty()) << c.name;
      continue;
    }
    if (sent.size() != 1u) {
      ADD_FAILURE() << c.name << ": " << sent.size() << " segments";
      continue;
    }
    EXPECT_EQ(sent[0].tcp->control, Control::None) << c.name;
    EXPECT_EQ(sent[0].tcp->seq_number, h.local_isn + 1) << c.name;
    EXPECT_EQ(sent[0].tcp->ack_number, h.peer_isn + 1) << c.name;
    // Challenge ACKs share one budget of one a second.
    EXPECT_TRUE(h.send(repr).empty()) << c.name;
    h.advance(Duration::from_secs(1));
    EXPECT_EQ(h.send(repr).size(), 1u) << c.name;
  }
}

TEST(TcpSegments, ASynInTimeWaitGetsAChallengeAckAndTheResetItDrawsCloses) {
  Harness h;
  h.handshake();
  h.tcp().close();
  h.poll();
  h.send(h.segment(h.peer_isn + 1, h.local_isn + 2, Control::Fin));
  ASSERT_EQ(h.tcp().state(), State::TimeWait);
  // The peer opens the same connection again.
  const auto sent = h.send(h.segment(SeqNumber(77777), std::nullopt, Control::Syn));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].tcp->ack_number, h.peer_isn + 2);
  // Its answer to the challenge: a reset at the ACK number it was shown.
  EXPECT_TRUE(h.send(h.segment(*sent[0].tcp->ack_number, std::nullopt, Control::Rst)).empty());
  EXPECT_EQ(h.tcp().state(), State::Closed);
}

}  // namespace tcp_segments_test
}  // namespace brastack_test
