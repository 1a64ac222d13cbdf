// Retransmission timing, keep-alive, the inactivity time-out and TIME-WAIT.

#include <gtest/gtest.h>

#include "../support/harness.hpp"

namespace brastack_test {
namespace tcp_timers_test {

using socket::tcp::RttEstimator;
using socket::tcp::State;
using time::Duration;
using wire::tcp::Control;

TEST(RttEstimator, FirstSamplesGiveTheirRto) {
  struct Case {
    std::uint32_t sample_ms;
    std::uint64_t rto_ms;
  };
  const Case cases[] = {{1, 200}, {100, 300}, {3000, 9000}, {4000, 10000}};
  for (const Case& c : cases) {
    RttEstimator estimator;
    EXPECT_EQ(estimator.retransmission_timeout().total_millis(), 700u);
    estimator.sample(c.sample_ms);
    EXPECT_EQ(estimator.retransmission_timeout().total_millis(), c.rto_ms) << c.sample_ms;
  }
}

TEST(RttEstimator, LaterSamplesRoundUp) {
  RttEstimator estimator;
  estimator.sample(100);  // srtt 100, rttvar 50
  estimator.sample(60);   // rttvar (150 + 40 + 3) / 4 = 48, srtt (700 + 60 + 7) / 8 = 95
  EXPECT_EQ(estimator.smoothed_rtt_ms(), 95u);
  EXPECT_EQ(estimator.retransmission_timeout().total_millis(), 95u + 4 * 48);
}

TEST(RttEstimator, BackOffDoublesTheExpiredDelayAndThreeExpiriesRestart) {
  RttEstimator estimator;
  estimator.sample(100);
  estimator.on_rto(Duration::from_secs(8));
  EXPECT_EQ(estimator.retransmission_timeout().total_millis(), 10000u);
  estimator.on_rto(Duration::from_millis(50));
  EXPECT_EQ(estimator.retransmission_timeout().total_millis(), 200u);
  EXPECT_TRUE(estimator.has_measurement());
  estimator.on_rto(Duration::from_millis(300));
  EXPECT_FALSE(estimator.has_measurement());
  EXPECT_EQ(estimator.backoff_count(), 0);
  estimator.sample(40);
  EXPECT_EQ(estimator.smoothed_rtt_ms(), 40u);  // a fresh estimate
}

std::vector<Sent> data_out(const std::vector<Sent>& sent) {
  std::vector<Sent> out;
  for (const auto& s : sent) {
    if (!s.payload.empty()) out.push_back(s);
  }
  return out;
}

TEST(TcpTimers, RetransmissionBacksOffFromTheExpiredDelay) {
  Harness h;
  h.handshake();
  h.write(100);
  ASSERT_EQ(data_out(h.poll()).size(), 1u);
  // The handshake measured an RTT of 0: the RTO is its floor.
  const Duration rto = h.tcp().rtt().retransmission_timeout();
  ASSERT_EQ(rto.total_millis(), 200u);
  h.advance(rto - Duration::from_millis(1));
  EXPECT_TRUE(data_out(h.poll()).empty());
  h.advance(Duration::from_millis(1));
  auto again = data_out(h.poll());
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].tcp->seq_number, h.local_isn + 1);
  // The next expiry comes after twice the delay that expired.
  h.advance(rto * 2 - Duration::from_millis(1));
  EXPECT_TRUE(data_out(h.poll()).empty());
  h.advance(Duration::from_millis(1));
  EXPECT_EQ(data_out(h.poll()).size(), 1u);
}

TEST(TcpTimers, ARefusedEmissionSendsNothingAndKeepsState) {
  Harness h(2);
  h.handshake();
  h.write(3 * 1460);
  // Two slots: two segments leave, the third waits for room.
  const auto first = h.poll();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(h.tcp().snd_nxt(), h.local_isn + 1 + 2 * 1460);
  const auto second = data_out(h.poll());
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].tcp->seq_number, h.local_isn + 1 + 2 * 1460);
}

TEST(TcpTimers, KeepAliveEveryTwentyEightSeconds) {
  Harness h;
  h.handshake();
  h.advance(Duration::from_secs(27));
  EXPECT_TRUE(h.poll().empty());
  h.advance(Duration::from_secs(1));
  auto sent = h.poll();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].tcp->seq_number, h.local_isn);  // SND.NXT - 1
  EXPECT_EQ(sent[0].payload, std::vector<std::uint8_t>{0});
  h.advance(Duration::from_secs(28));
  EXPECT_EQ(h.poll().size(), 1u);
}

TEST(TcpTimers, InactivityClosesWithAReset) {
  Harness h;
  h.handshake();
  h.tcp().set_keep_alive(std::nullopt);
  h.advance(Duration::from_secs(7199));
  EXPECT_TRUE(h.poll().empty());
  h.advance(Duration::from_secs(1));
  auto sent = h.poll();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].tcp->control, Control::Rst);
  EXPECT_TRUE(sent[0].tcp->ack_number);
  EXPECT_EQ(h.tcp().state(), State::Closed);
  EXPECT_FALSE(h.tcp().tuple());
}

TEST(TcpTimers, TimeWaitEndsTenSecondsAfterTheLastRefusedSegment) {
  Harness h;
  h.handshake();
  h.tcp().close();
  h.poll();
  h.send(h.segment(h.peer_isn + 1, h.local_isn + 2, Control::Fin));
  ASSERT_EQ(h.tcp().state(), State::TimeWait);
  h.advance(Duration::from_secs(5));
  // The peer's FIN again (our ACK was lost): refused, answered, and the timer restarts.
  auto sent = h.send(h.segment(h.peer_isn + 1, h.local_isn + 2, Control::Fin));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].tcp->ack_number, h.peer_isn + 2);
  h.advance(Duration::from_millis(9999));
  h.iface.inner().now = h.now;
  h.tcp().poll_state_expiration(h.iface.inner());
  EXPECT_EQ(h.tcp().state(), State::TimeWait);
  EXPECT_EQ(h.tcp().state_expiration_at(), h.now + Duration::from_millis(1));
  h.advance(Duration::from_millis(1));
  h.iface.inner().now = h.now;
  h.tcp().poll_state_expiration(h.iface.inner());
  EXPECT_EQ(h.tcp().state(), State::Closed);
  EXPECT_FALSE(h.tcp().tuple());
  // Closed without a tuple, the socket can listen again.
  EXPECT_TRUE(h.tcp().listen_once(h.local_endpoint(), h.peer_endpoint()));
}

// The segments that probe a closed window: one byte just below SND.UNA.
std::vector<Sent> probes_at(const std::vector<Sent>& sent, SeqNumber snd_una) {
  std::vector<Sent> out;
  for (const auto& s : sent) {
    if (s.payload.size() == 1 && s.tcp->seq_number == snd_una - 1) out.push_back(s);
  }
  return out;
}

TEST(TcpTimers, AClosedWindowIsProbedFromOneRtoWithBackOff) {
  struct Case {
    const char* name;
    std::size_t in_flight;  // bytes sent before the window closed and still unacknowledged
  };
  const Case cases[] = {{"all acknowledged", 0}, {"data in flight", 1460}};
  for (const Case& c : cases) {
    Harness h;
    h.handshake();
    SeqNumber una = h.local_isn + 1;
    if (c.in_flight > 0) {
      h.write(2 * c.in_flight);
      ASSERT_EQ(data_out(h.poll()).size(), 2u) << c.name;
      una = una + c.in_flight;
    }
    // The peer's receive buffer fills: its ACK closes the window.
    auto closed = h.segment(h.peer_isn + 1, una);
    closed.window_len = 0;
    h.send(closed);
    h.write(1000);
    EXPECT_TRUE(data_out(h.poll()).empty()) << c.name;
    // The peer's window update is lost. The first probe comes after one RTO, the next ones
    // after twice the delay before, up to the RTO's ceiling.
    const Duration rto = h.tcp().rtt().retransmission_timeout();
    Duration delay = rto;
    for (int probe = 0; probe < 8; ++probe) {
      h.advance(delay - Duration::from_millis(1));
      EXPECT_TRUE(probes_at(h.poll(), una).empty()) << c.name << " probe " << probe;
      h.advance(Duration::from_millis(1));
      EXPECT_EQ(probes_at(h.poll(), una).size(), 1u) << c.name << " probe " << probe;
      delay = std::min(delay * 2, Duration::from_secs(10));
    }
    // The peer answers a probe with its open window: the data goes out.
    std::size_t sent = 0;
    for (const auto& s : data_out(h.send(h.segment(h.peer_isn + 1, una)))) {
      if (s.tcp->seq_number >= una) sent += s.payload.size();
    }
    EXPECT_GE(sent, 1000u + c.in_flight) << c.name;
    // No further probes with the window open.
    h.advance(Duration::from_secs(20));
    EXPECT_TRUE(probes_at(h.poll(), una).empty()) << c.name;
  }
}

TEST(TcpTimers, AnOrphanWhosePeerKeepsItsWindowClosedIsResetAfterTheBound) {
  // The peer's window closes on data still to send and stays closed, the peer answering
  // every probe; or it opens now and then on all that is left and the peer takes none of
  // it; or it opens by a byte at each probe and the peer takes that byte, all a probe
  // carries, and reads nothing (and takes the FIN once all the data is taken). A connection
  // its application still holds waits as long as the peer answers (RFC 1122 section
  // 4.2.2.17); an orphan is reset once the window has held its data back for the bound since
  // it was orphaned, as a kernel gives up an orphan, whether that data waits in the socket or
  // with its writer.
  enum class Peer : std::uint8_t { AnswersProbes, OpensOnNothing, TakesAByteAtEachProbe };
  struct Case {
    const char* name;
    bool close;                        // the application closed before letting go
    std::optional<Duration> orphaned;  // after the window closed; none: held
    Peer peer;
    bool writer_holds_rest = false;  // the socket sent all it held and the rest waits with its writer
  };
  const Case cases[] = {
      {"orphaned with its FIN queued behind the data", true, Duration{}, Peer::AnswersProbes},
      {"orphaned a minute after the window closed", false, Duration::from_secs(60), Peer::AnswersProbes},
      {"orphaned, the window opening now and then on nothing", true, Duration{}, Peer::OpensOnNothing},
      {"orphaned, the peer taking a byte at each probe", true, Duration{}, Peer::TakesAByteAtEachProbe},
      {"orphaned, the rest still with its writer", false, Duration{}, Peer::AnswersProbes, true},
      {"held by its application", true, std::nullopt, Peer::AnswersProbes},
      {"held by its application, the peer taking a byte at each probe", true, std::nullopt,
       Peer::TakesAByteAtEachProbe},
  };
  for (const Case& c : cases) {
    Harness h;
    // Without a window scale, so that the window can open by a single byte.
    h.handshake(true, std::nullopt);
    // What the peer has taken.
    SeqNumber taken = h.local_isn + 1;
    if (c.writer_holds_rest) {
      h.write(1000);
      std::size_t sent = 0;
      for (const auto& s : data_out(h.poll())) sent += s.payload.size();
      ASSERT_EQ(sent, 1000u) << c.name;
      taken = taken + 1000;
      ASSERT_TRUE(h.tcp().update_delivery_readiness(h.iface.inner(), true)) << c.name;
    }
    auto closed = h.segment(h.peer_isn + 1, taken);
    closed.window_len = 0;
    h.send(closed);
    if (!c.writer_holds_rest) h.write(1000);
    if (c.close) h.tcp().close();
    EXPECT_TRUE(data_out(h.poll()).empty()) << c.name;
    const time::Instant closed_at = h.now;
    std::optional<time::Instant> given_up;
    std::optional<time::Instant> reset_at;
    time::Instant next_reopen = closed_at + Duration::from_secs(30);
    while (h.now < closed_at + Duration::from_secs(600) && !reset_at) {
      h.advance(Duration::from_millis(100));
      if (c.orphaned && !given_up && h.now >= closed_at + *c.orphaned) {
        h.tcp().set_orphaned(h.now);
        given_up = h.now + socket::tcp::ORPHAN_CLOSED_WINDOW_LIMIT;
      }
      auto out = h.poll();
      if (std::ranges::any_of(out, [](const Sent& s) { return s.tcp->control == Control::Rst; })) {
        reset_at = h.now;
        break;
      }
      if (c.peer == Peer::OpensOnNothing && h.now >= next_reopen) {
        // The whole rest goes out, and the peer drops it.
        auto open = closed;
        open.window_len = 1000;
        h.send(open);
        next_reopen = h.now + Duration::from_secs(30);
        continue;
      }
      while (!out.empty()) {
        bool answer = false;
        bool took = false;
        for (const auto& s : out) {
          if (s.tcp->control == Control::Rst) reset_at = h.now;
          const bool fin = s.tcp->control == Control::Fin;
          if (s.payload.empty() && !fin) continue;
          answer = true;
          if (c.peer == Peer::TakesAByteAtEachProbe && s.tcp->seq_number == taken) {
            taken = taken + s.payload.size() + (fin ? 1 : 0);
            took = true;
          }
        }
        if (reset_at || !answer) break;
        // Each probe, or segment of data, is answered with the window still closed; or a
        // probe with the window open by a byte, and that byte, once taken, closed again.
        auto answered = h.segment(h.peer_isn + 1, taken);
        answered.window_len = c.peer == Peer::TakesAByteAtEachProbe && !took ? 1 : 0;
        out = h.send(answered);
      }
    }
    EXPECT_EQ(reset_at.has_value(), c.orphaned.has_value()) << c.name;
    if (c.peer == Peer::TakesAByteAtEachProbe) {
      EXPECT_GT(taken - (h.local_isn + 1), 10u) << c.name;
    }
    if (!reset_at) {
      EXPECT_NE(h.tcp().state(), State::Closed) << c.name;
      continue;
    }
    EXPECT_EQ(*reset_at, *given_up) << c.name;
    EXPECT_EQ(h.tcp().state(), State::Closed) << c.name;
    EXPECT_FALSE(h.tcp().tuple()) << c.name;
  }
}

// What the socket had sent when its peer went silent.
enum class Outstanding : std::uint8_t { Data, DataAndFin, Fin, FinAfterPeersFin, ClosedWindow };

// A connection with `what` unacknowledged, or with its window closed on data left to send;
// what it sent last.
std::vector<Sent> open_with_outstanding(Harness& h, Outstanding what) {
  h.handshake();
  if (what == Outstanding::FinAfterPeersFin) h.send(h.segment(h.peer_isn + 1, h.local_isn + 1, Control::Fin));
  if (what == Outstanding::ClosedWindow) {
    auto closed = h.segment(h.peer_isn + 1, h.local_isn + 1);
    closed.window_len = 0;
    h.send(closed);
  }
  if (what == Outstanding::Data || what == Outstanding::DataAndFin || what == Outstanding::ClosedWindow)
    h.write(3000);
  if (what != Outstanding::Data && what != Outstanding::ClosedWindow) h.tcp().close();
  return h.poll();
}

// A segment that takes sequence space (or a probe's byte) and starts below the highest
// sequence number sent before: a re-send.
struct ResendWatch {
  SeqNumber highest;
  bool resent(const Sent& s) {
    const SeqNumber end = s.tcp->seq_number + s.tcp->segment_len() + s.payload.size();
    const bool again = s.tcp->seq_number < highest && (!s.payload.empty() || s.tcp->control == Control::Fin);
    if (end > highest) highest = end;
    return again;
  }
};

TEST(TcpTimers, APeerThatAcknowledgesNothingIsGivenUpAfterTheBoundWithAReset) {
  // The peer goes silent, or answers every re-send with an ACK of nothing new. A connection
  // is given up once its first re-send, or zero-window probe, has gone unanswered for the
  // bound (RFC 1122 section 4.2.3.5); an orphan once it has been both orphaned and
  // unanswered for the orphan's bound, or the connection's bound first, if that ends sooner.
  struct Case {
    const char* name;
    Outstanding what;
    std::optional<Duration> orphaned;  // after the first unanswered re-send; none: held
    bool duplicate_acks;               // the peer answers each re-send, acknowledging nothing new
    Duration given_up;                 // after the first unanswered re-send
  };
  const Duration held = socket::tcp::SILENT_PEER_LIMIT;
  const Duration orphan = socket::tcp::ORPHAN_CLOSED_WINDOW_LIMIT;
  const Case cases[] = {
      {"data unanswered", Outstanding::Data, std::nullopt, false, held},
      {"data answered by duplicate ACKs", Outstanding::Data, std::nullopt, true, held},
      {"its FIN unanswered", Outstanding::Fin, std::nullopt, false, held},
      {"its FIN unanswered after the peer's", Outstanding::FinAfterPeersFin, std::nullopt, false, held},
      {"zero-window probes unanswered", Outstanding::ClosedWindow, std::nullopt, false, held},
      {"orphaned with data and FIN unanswered", Outstanding::DataAndFin, Duration{}, false, orphan},
      {"orphaned a minute into the silence", Outstanding::Data, Duration::from_secs(60), false,
       Duration::from_secs(60) + orphan},
      {"orphaned four minutes into the silence", Outstanding::Data, Duration::from_secs(240), false, held},
  };
  for (const Case& c : cases) {
    Harness h;
    const auto opened = open_with_outstanding(h, c.what);
    ResendWatch watch{h.local_isn + 1};
    for (const Sent& s : opened) watch.resent(s);
    std::optional<time::Instant> first_resend;
    std::optional<time::Instant> reset_at;
    const time::Instant until = h.now + Duration::from_secs(1000);
    while (h.now < until && !reset_at) {
      h.advance(Duration::from_millis(100));
      if (first_resend && c.orphaned && h.now == *first_resend + *c.orphaned) h.tcp().set_orphaned(h.now);
      for (const Sent& s : h.poll()) {
        if (s.tcp->control == Control::Rst) reset_at = h.now;
        if (!watch.resent(s)) continue;
        if (!first_resend) first_resend = h.now;
        if (c.orphaned && *c.orphaned == Duration{} && h.now == *first_resend) h.tcp().set_orphaned(h.now);
        if (c.duplicate_acks) h.inject(h.segment(h.peer_isn + 1, h.local_isn + 1));
      }
    }
    EXPECT_TRUE(first_resend) << c.name;
    EXPECT_TRUE(reset_at) << c.name;
    if (!first_resend || !reset_at) continue;
    EXPECT_EQ(*reset_at - *first_resend, c.given_up) << c.name;
    EXPECT_EQ(h.tcp().state(), State::Closed) << c.name;
    EXPECT_FALSE(h.tcp().tuple()) << c.name;
  }
}

TEST(TcpTimers, AnOrphanWhosePeerTakesNothingOfWhatItsWriterHoldsIsGivenUpAfterTheOrphanBound) {
  // The device's send allowance is held by its other connections to the same peer, which is
  // gone: nothing of this one's answer has left yet, so nothing is re-sent, but the peer
  // takes none of it either.
  Harness h;
  h.handshake();
  ASSERT_TRUE(h.tcp().update_delivery_readiness(h.iface.inner(), true));
  h.tcp().set_orphaned(h.now);
  const time::Instant orphaned = h.now;
  std::optional<time::Instant> reset_at;
  while (h.now < orphaned + Duration::from_secs(1000) && !reset_at) {
    h.advance(Duration::from_millis(100));
    for (const Sent& s : h.poll()) {
      if (s.tcp->control == Control::Rst) reset_at = h.now;
    }
  }
  ASSERT_TRUE(reset_at);
  EXPECT_EQ(*reset_at - orphaned, socket::tcp::ORPHAN_CLOSED_WINDOW_LIMIT);
  EXPECT_FALSE(h.tcp().tuple());
}

TEST(TcpTimers, APeerThatAcknowledgesSlowlyIsNotGivenUp) {
  // Each ACK of something new, however long after the re-sends began, starts the wait anew,
  // as does each answer to a zero-window probe.
  struct Case {
    const char* name;
    Outstanding what;
    bool orphaned;
    Duration ack_every;  // the peer acknowledges one more segment this often
  };
  const Case cases[] = {
      {"held, a segment acknowledged every four minutes", Outstanding::Data, false, Duration::from_secs(240)},
      {"orphaned, a segment acknowledged every ninety seconds", Outstanding::DataAndFin, true,
       Duration::from_secs(90)},
  };
  for (const Case& c : cases) {
    Harness h;
    h.handshake();
    h.write(20 * 1460);
    if (c.orphaned) {
      h.tcp().close();
      h.tcp().set_orphaned(h.now);
    }
    h.poll();
    SeqNumber acked = h.local_isn + 1;
    time::Instant next_ack = h.now + c.ack_every;
    const time::Instant until = h.now + Duration::from_secs(1000);
    bool reset = false;
    while (h.now < until && !reset) {
      h.advance(Duration::from_millis(100));
      if (h.now >= next_ack) {
        acked = acked + 1460;
        h.inject(h.segment(h.peer_isn + 1, acked));
        next_ack = h.now + c.ack_every;
      }
      for (const Sent& s : h.poll()) reset = reset || s.tcp->control == Control::Rst;
    }
    EXPECT_FALSE(reset) << c.name;
    EXPECT_NE(h.tcp().state(), State::Closed) << c.name;
    EXPECT_GE(acked - (h.local_isn + 1), 4u * 1460) << c.name;
  }
}

TEST(TcpTimers, AnUnansweredSynAckIsSentFiveTimesMoreThenTheSocketGivesUp) {
  Harness h;
  h.listen();
  auto sent = h.send(h.segment(h.peer_isn, std::nullopt, Control::Syn));
  ASSERT_EQ(sent.size(), 1u);
  const SeqNumber isn = sent[0].tcp->seq_number;
  // 0.7 s, then twice the delay before, up to the RTO's ceiling of 10 s.
  const std::uint64_t delays_ms[] = {700, 1400, 2800, 5600, 10000};
  for (const std::uint64_t delay : delays_ms) {
    h.advance(Duration::from_millis(delay - 1));
    EXPECT_TRUE(h.poll().empty()) << delay;
    h.advance(Duration::from_millis(1));
    sent = h.poll();
    ASSERT_EQ(sent.size(), 1u) << delay;
    EXPECT_EQ(sent[0].tcp->control, Control::Syn) << delay;
    EXPECT_EQ(sent[0].tcp->seq_number, isn) << delay;
  }
  h.advance(Duration::from_millis(9999));
  EXPECT_TRUE(h.poll().empty());
  EXPECT_EQ(h.tcp().state(), State::SynReceived);
  h.advance(Duration::from_millis(1));
  EXPECT_TRUE(h.poll().empty());  // given up without a reset
  EXPECT_EQ(h.tcp().state(), State::Closed);
  EXPECT_FALSE(h.tcp().tuple());
  EXPECT_EQ(h.tcp().poll_at(h.iface.inner()).kind, socket::tcp::PollAt::Kind::Ingress);
}

}  // namespace tcp_timers_test
}  // namespace brastack_test
