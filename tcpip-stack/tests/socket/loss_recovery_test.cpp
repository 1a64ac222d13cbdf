// Loss recovery driven by scripted segments: as a sender, what goes out again after
// losses the peer reports with SACK; as a receiver, how out-of-order data is held and
// acknowledged.

#include <gtest/gtest.h>

#include <map>

#include "../support/harness.hpp"

namespace brastack_test {
namespace loss_recovery_test {

using time::Duration;
using wire::tcp::Control;

constexpr std::size_t MSS = 1460;

// --- as a sender ---

// The sequence numbers of the data segments sent, in order.
std::vector<SeqNumber> data_seqs(const std::vector<Sent>& sent) {
  std::vector<SeqNumber> seqs;
  for (const auto& s : sent) {
    if (s.tcp && !s.payload.empty()) seqs.push_back(s.tcp->seq_number);
  }
  return seqs;
}

// A connection that has sent `count` full segments; segment(i) is where the i-th starts.
struct Flight {
  // `rtt`: the peer's round trip, measured by the handshake; `delivery_group`: the socket
  // reports to a delivery group, as in the stack; `sack`: the peer permits SACK.
  explicit Flight(std::size_t count, Duration rtt = {}, bool delivery_group = false, bool sack = true) {
    h.with_delivery_group = delivery_group;
    h.handshake(sack, 7, 1460, rtt);
    h.write(count * MSS);
    const auto sent = data_seqs(h.poll());
    if (sent.size() != count) std::abort();
  }
  SeqNumber segment(std::size_t index) const { return h.local_isn + 1 + index * MSS; }
  // The peer's ACK of everything below segment `ack` with SACK blocks of segment ranges
  // [first, end), the latest first.
  wire::tcp::Repr ack(std::size_t ack, std::initializer_list<std::pair<std::size_t, std::size_t>> blocks,
                      std::uint16_t window = 65535) const {
    auto repr = h.segment(h.peer_isn + 1, segment(ack));
    repr.window_len = window;
    std::size_t i = 0;
    for (const auto& [first, end] : blocks) {
      repr.sack_ranges[i++] = std::pair{segment(first).value(), segment(end).value()};
    }
    return repr;
  }
  // Delivers the ACKs one at a time; the data segments sent in reply.
  std::vector<SeqNumber> receive(const std::vector<wire::tcp::Repr>& acks) {
    std::vector<SeqNumber> sent;
    for (const auto& repr : acks) {
      const auto out = data_seqs(h.send(repr));
      sent.insert(sent.end(), out.begin(), out.end());
    }
    return sent;
  }
  std::map<SeqNumber, int> counted(const std::vector<SeqNumber>& seqs) const {
    std::map<SeqNumber, int> counts;
    for (SeqNumber seq : seqs) ++counts[seq];
    return counts;
  }

  Harness h;
};

TEST(LossRecovery, OnlyTheSegmentsTheScoreboardShowsLostAreSentAgain) {
  // Twenty segments are in flight; the peer lost the third and the sixth, and its ACKs
  // for the first ten have come back. The ten after them are not lost, only unacknowledged.
  struct Case {
    const char* name;
    bool window_changes;  // as a kernel's ACKs do: then none counts as a duplicate
  };
  const Case cases[] = {{"three duplicate ACKs", false}, {"SACKs with a changing window", true}};
  for (const Case& c : cases) {
    Flight f(20);
    const auto window = [&](std::uint16_t step) {
      return static_cast<std::uint16_t>(c.window_changes ? 60000 + step : 65535);
    };
    const auto resent = f.receive({
        f.ack(1, {}, window(0)),
        f.ack(2, {}, window(1)),
        f.ack(2, {{3, 4}}, window(2)),
        f.ack(2, {{3, 5}}, window(3)),
        f.ack(2, {{6, 7}, {3, 5}}, window(4)),
        f.ack(2, {{6, 8}, {3, 5}}, window(5)),
        f.ack(2, {{6, 9}, {3, 5}}, window(6)),
        f.ack(2, {{6, 10}, {3, 5}}, window(7)),
    });
    EXPECT_EQ(f.counted(resent), (std::map<SeqNumber, int>{{f.segment(2), 1}, {f.segment(5), 1}})) << c.name;
    EXPECT_TRUE(f.h.tcp().loss_recovery().active()) << c.name;
    // The repairs arrive: the episode ends, nothing more goes out.
    EXPECT_TRUE(f.receive({f.ack(20, {}, window(8))}).empty()) << c.name;
    EXPECT_FALSE(f.h.tcp().loss_recovery().active()) << c.name;
  }
}

TEST(LossRecovery, ARetransmissionOvertakenByLaterDataIsSentAgainWithoutATimeOut) {
  Flight f(10);
  auto resent = f.receive({f.ack(2, {}), f.ack(2, {{3, 4}}), f.ack(2, {{3, 5}}), f.ack(2, {{3, 6}})});
  ASSERT_EQ(resent, std::vector<SeqNumber>{f.segment(2)});
  // New data leaves after the retransmission ...
  f.h.write(4 * MSS);
  ASSERT_EQ(data_seqs(f.h.poll()).size(), 4u);
  // ... and arrives while the retransmission does not: it was lost as well.
  resent = f.receive({f.ack(2, {{3, 14}})});
  EXPECT_EQ(resent, std::vector<SeqNumber>{f.segment(2)});
  EXPECT_EQ(f.h.tcp().rtt().backoff_count(), 0);
}

TEST(LossRecovery, ALostRetransmissionWaitsForTheTimerNotAProbe) {
  Flight f(10);
  auto resent = f.receive({f.ack(2, {}), f.ack(2, {{3, 4}}), f.ack(2, {{3, 5}}), f.ack(2, {{3, 10}})});
  ASSERT_EQ(resent, std::vector<SeqNumber>{f.segment(2)});
  // The retransmission is lost and nothing else is left to send. No probe runs during a
  // recovery (RFC 8985 section 7.2): only the retransmission timer sends it again.
  EXPECT_FALSE(f.h.tcp().loss_probe().due_at());
  const Duration rto = f.h.tcp().rtt().retransmission_timeout();
  f.h.advance(rto - Duration::from_millis(1));
  EXPECT_TRUE(data_seqs(f.h.poll()).empty());
  f.h.advance(Duration::from_millis(1));
  EXPECT_EQ(data_seqs(f.h.poll()), std::vector<SeqNumber>{f.segment(2)});
}

TEST(LossRecovery, OneProbeSendsTheLastSegmentWhenATailGoesUnacknowledged) {
  // The last segment goes whole, whatever its size (RFC 8985 section 7.3): a probe one full
  // segment back from the highest byte sent most of the segment before a short tail, and a
  // lost tail waited for the timer.
  struct Case {
    const char* name;
    std::size_t tail;  // the last segment's size
  };
  const Case cases[] = {{"a full last segment", MSS}, {"a short last segment", 324}};
  for (const Case& c : cases) {
    Flight f(9);
    f.h.write(c.tail);
    ASSERT_EQ(data_seqs(f.h.poll()), std::vector<SeqNumber>{f.segment(9)}) << c.name;
    // The first seven arrive; the last three are lost, so no SACK will ever show a loss. The
    // handshake measured an RTT of 0, so the probe is due 41 ms after the last progress (the
    // peer's delayed-ACK time and a margin), long before the RTO.
    EXPECT_TRUE(f.receive({f.ack(7, {})}).empty()) << c.name;
    const auto probe_at = f.h.tcp().loss_probe().due_at();
    ASSERT_TRUE(probe_at) << c.name;
    EXPECT_EQ(*probe_at - f.h.now, Duration::from_millis(41)) << c.name;
    f.h.advance(Duration::from_micros(40999));
    EXPECT_TRUE(data_seqs(f.h.poll()).empty()) << c.name;
    f.h.advance(Duration::from_micros(1));
    const auto probe = f.h.poll();
    ASSERT_EQ(data_seqs(probe), std::vector<SeqNumber>{f.segment(9)}) << c.name;
    EXPECT_EQ(probe.back().payload.size(), c.tail) << c.name;
    // One probe per stall: the timer acts next.
    EXPECT_FALSE(f.h.tcp().loss_probe().due_at()) << c.name;
    f.h.advance(Duration::from_millis(100));
    EXPECT_TRUE(data_seqs(f.h.poll()).empty()) << c.name;
  }
}

TEST(LossRecovery, WithoutSackAPartialAckSendsTheNextHoleAtOnce) {
  // Ten segments to a peer without SACK, which lost the third and the sixth. Its duplicate
  // ACKs start the repair of the third; the ACK of that repair stops at the sixth, within the
  // episode (a partial ACK), and the sixth goes at once (RFC 6582 section 3.2), not at the
  // retransmission timer.
  Flight f(10, {}, false, false);
  ASSERT_EQ(f.receive({f.ack(2, {}), f.ack(2, {}), f.ack(2, {}), f.ack(2, {})}), std::vector<SeqNumber>{f.segment(2)});
  EXPECT_EQ(f.receive({f.ack(5, {})}), std::vector<SeqNumber>{f.segment(5)});
  EXPECT_TRUE(f.receive({f.ack(10, {})}).empty());
  EXPECT_FALSE(f.h.tcp().loss_recovery().active());
  EXPECT_EQ(f.h.tcp().rtt().backoff_count(), 0);
}

TEST(LossRecovery, APeerThatStopsAnsweringGetsOneSegmentPerBackedOffTimeout) {
  // A standard back-off from a 200 ms RTO, capped at 10 s, expires 8 times in 40 s
  // (0.2, 0.6, 1.4, 3.0, 6.2, 12.6, 22.6 and 32.6 s), each sending the first unacknowledged
  // segment alone. Sending the whole flight at each expiry, or probing between them, sent
  // many times more.
  struct Case {
    const char* name;
    bool fast_retransmit_first;  // the peer's last ACKs showed a loss, then it went away
  };
  const Case cases[] = {{"a flight never acknowledged", false}, {"a fast retransmit never answered", true}};
  for (const Case& c : cases) {
    Flight f(10);
    if (c.fast_retransmit_first) {
      ASSERT_EQ(f.receive({f.ack(0, {{1, 2}}), f.ack(0, {{1, 3}}), f.ack(0, {{1, 4}})}),
                std::vector<SeqNumber>{f.segment(0)})
          << c.name;
    }
    std::size_t sent = 0;
    std::size_t at_una = 0;
    const time::Instant until = f.h.now + Duration::from_secs(40);
    while (f.h.now < until) {
      f.h.advance(Duration::from_millis(5));
      const auto out = data_seqs(f.h.poll());
      EXPECT_LE(out.size(), 1u) << c.name;
      sent += out.size();
      for (SeqNumber seq : out) at_una += seq == f.segment(0) ? 1 : 0;
    }
    // Without a fast retransmit, one probe of the tail comes before the first expiry.
    EXPECT_EQ(sent, (c.fast_retransmit_first ? 0u : 1u) + 8u) << c.name;
    EXPECT_EQ(at_una, 8u) << c.name;
  }
}

TEST(LossRecovery, AfterATimeOutSackedDataIsNotSentAgainAndTheWindowRestartsFromOneSegment) {
  Flight f(6);
  // Segment 0 is lost, and so is its fast retransmission.
  EXPECT_EQ(f.receive({f.ack(0, {{1, 2}}), f.ack(0, {{1, 3}})}), std::vector<SeqNumber>{f.segment(0)});
  f.h.advance(f.h.tcp().rtt().retransmission_timeout());
  // The first unacknowledged segment goes alone.
  EXPECT_EQ(data_seqs(f.h.poll()), std::vector<SeqNumber>{f.segment(0)});
  EXPECT_TRUE(f.h.tcp().restart_window().active());
  // Its ACK lets two go, skipping what the peer holds; theirs, the rest.
  EXPECT_EQ(f.receive({f.ack(1, {{1, 3}})}), (std::vector<SeqNumber>{f.segment(3), f.segment(4)}));
  EXPECT_EQ(f.receive({f.ack(4, {})}), std::vector<SeqNumber>{f.segment(5)});
  EXPECT_TRUE(f.receive({f.ack(6, {})}).empty());
  EXPECT_FALSE(f.h.tcp().restart_window().active());
}

// --- losses judged by time ---

// A flight sent at once whose ACKs come back `rtt` later.
struct TimedFlight : Flight {
  TimedFlight(std::size_t count, Duration rtt, bool delivery_group = false)
      : Flight(count, rtt, delivery_group), rtt(rtt) {
    h.advance(rtt);
  }
  // Sends `count` more full segments now; the index of the first.
  std::size_t more(std::size_t count) {
    const std::size_t first = static_cast<std::size_t>((h.tcp().snd_nxt() - segment(0)) / MSS);
    h.write(count * MSS);
    if (data_seqs(h.poll()).size() != count) std::abort();
    return first;
  }
  Duration rtt;
};

TEST(LossRecovery, TheProbeWaitsForThePeersDelayedAck) {
  // A peer may hold its ACK of a flight it does not acknowledge at once, as a kernel
  // does while its application both sends and receives, for its delayed-ACK time (40 ms);
  // that of a single segment for the longest one allowed (RFC 8985 section 7.2). A probe
  // due two round trips after the last progress went out before such an ACK: a copy the
  // peer did not need, on a path that lost nothing.
  struct Case {
    const char* name;
    std::size_t outstanding;           // segments left unacknowledged
    std::optional<Duration> probe_in;  // after the last progress; none: the RTO comes first
  };
  const Case cases[] = {
      {"two segments", 2, Duration::from_millis(2 * 10 + 1 + 40)},
      {"nine segments", 9, Duration::from_millis(2 * 10 + 1 + 40)},
      {"one segment", 1, std::nullopt},  // 221 ms, past the 200 ms RTO
  };
  for (const Case& c : cases) {
    TimedFlight f(10, Duration::from_millis(10));
    EXPECT_TRUE(f.receive({f.ack(10 - c.outstanding, {})}).empty()) << c.name;
    const auto probe_at = f.h.tcp().loss_probe().due_at();
    ASSERT_EQ(probe_at.has_value(), c.probe_in.has_value()) << c.name;
    if (!c.probe_in) continue;
    EXPECT_EQ(*probe_at - f.h.now, *c.probe_in) << c.name;
    // The ACK the peer held back comes just before: nothing went again.
    f.h.advance(*c.probe_in - Duration::from_millis(1));
    EXPECT_TRUE(data_seqs(f.h.poll()).empty()) << c.name;
    EXPECT_TRUE(f.receive({f.ack(10, {})}).empty()) << c.name;
    EXPECT_FALSE(f.h.tcp().loss_probe().due_at()) << c.name;
  }
}

TEST(LossRecovery, TheRetransmissionTimerRestartsFromTheProbe) {
  // At a 60 ms round trip the probe goes 161 ms after the last progress (two round trips,
  // the peer's delayed-ACK time and a margin) and its ACK comes a round trip later, past the
  // 200 ms the retransmission timer had left from that progress. Restarted from the probe
  // (RFC 8985 section 7.3), the timer waits for that ACK: no time-out, and none doubles the
  // next one.
  TimedFlight f(10, Duration::from_millis(60));
  EXPECT_TRUE(f.receive({f.ack(7, {})}).empty());
  const Duration rto = f.h.tcp().rtt().retransmission_timeout();
  const auto probe_at = f.h.tcp().loss_probe().due_at();
  ASSERT_TRUE(probe_at);
  EXPECT_LT(*probe_at - f.h.now, rto);
  f.h.advance(*probe_at - f.h.now);
  ASSERT_EQ(data_seqs(f.h.poll()), std::vector<SeqNumber>{f.segment(9)});
  const time::Instant answered = f.h.now + f.rtt;
  while (f.h.now < answered) {
    f.h.advance(Duration::from_millis(5));
    EXPECT_TRUE(data_seqs(f.h.poll()).empty());
  }
  EXPECT_TRUE(f.receive({f.ack(10, {})}).empty());
  EXPECT_EQ(f.h.tcp().rtt().backoff_count(), 0);
  EXPECT_EQ(f.h.tcp().rtt().retransmission_timeout(), rto);
}

TEST(LossRecovery, TheProbesSackShowsTheSegmentsBeforeItLostEvenSoonerThanTheLeastRoundTrip) {
  // The last three segments are lost; the probe sends the last again, and its SACK comes a
  // little sooner than the least round trip seen, as on a path of steady delay. A segment
  // sent again and answered that soon could be answered for its first copy, but a probe
  // goes two round trips after the last progress, when that answer would have come: the
  // SACK is the probe's, and the two before it go at once, not at the timer.
  TimedFlight f(10, Duration::from_millis(10));
  EXPECT_TRUE(f.receive({f.ack(7, {})}).empty());
  f.h.advance(*f.h.tcp().loss_probe().due_at() - f.h.now);
  ASSERT_EQ(data_seqs(f.h.poll()), std::vector<SeqNumber>{f.segment(9)});
  f.h.advance(f.rtt - Duration::from_micros(100));
  auto resent = f.receive({f.ack(7, {{9, 10}})});
  const time::Instant answered = f.h.now + f.rtt;
  while (resent.size() < 2 && f.h.now < answered) {
    f.h.advance(Duration::from_millis(1));
    const auto out = data_seqs(f.h.poll());
    resent.insert(resent.end(), out.begin(), out.end());
  }
  EXPECT_EQ(resent, (std::vector<SeqNumber>{f.segment(7), f.segment(8)}));
  EXPECT_EQ(f.h.tcp().rtt().backoff_count(), 0);
}

TEST(Rack, ALossShownBelowTheThresholdIsSentAgainOnceTheReorderingWindowPasses) {
  TimedFlight f(10, Duration::from_millis(10));
  // One segment arrived above the hole: it may be reordering. The window is a quarter of
  // the minimum RTT past the RTT of the segment delivered.
  EXPECT_TRUE(f.receive({f.ack(0, {{1, 2}})}).empty());
  const auto timer = f.h.tcp().rack().timer_at();
  ASSERT_TRUE(timer);
  EXPECT_EQ(*timer - f.h.now, Duration::from_micros(2500));
  f.h.advance(Duration::from_micros(2499));
  EXPECT_TRUE(data_seqs(f.h.poll()).empty());
  f.h.advance(Duration::from_micros(1));
  EXPECT_EQ(data_seqs(f.h.poll()), std::vector<SeqNumber>{f.segment(0)});
}

TEST(Rack, AReorderingPathIsToleratedOnceSeenAndCostsNoRetransmission) {
  struct Case {
    const char* name;
    // How the first reordering shows: the hole fills within the window, or the overtaking
    // batch is large enough to be taken for a loss, which the peer's DSACK then shows was
    // not one.
    bool first_taken_for_loss;
  };
  const Case cases[] = {{"filled within the window", false}, {"shown by a DSACK", true}};
  for (const Case& c : cases) {
    TimedFlight f(8, Duration::from_millis(10));
    if (c.first_taken_for_loss) {
      // Four segments overtook the first two.
      EXPECT_EQ(f.receive({f.ack(0, {{2, 6}})}), (std::vector<SeqNumber>{f.segment(0), f.segment(1)})) << c.name;
      // The originals arrive after all; the copies come as duplicates.
      EXPECT_TRUE(f.receive({f.ack(8, {})}).empty()) << c.name;
      auto dsack = f.ack(8, {});
      dsack.sack_ranges[0] = std::pair{f.segment(0).value(), f.segment(1).value()};
      EXPECT_TRUE(f.receive({dsack}).empty()) << c.name;
    } else {
      EXPECT_TRUE(f.receive({f.ack(0, {{1, 2}})}).empty()) << c.name;
      f.h.advance(Duration::from_millis(1));
      EXPECT_TRUE(f.receive({f.ack(8, {})}).empty()) << c.name;
    }
    EXPECT_TRUE(f.h.tcp().rack().reordering_seen()) << c.name;
    // Each later batch overtakes the one before by a few milliseconds: nothing goes again.
    for (int round = 0; round < 5; ++round) {
      const std::size_t first = f.more(8);
      f.h.advance(f.rtt);
      EXPECT_TRUE(f.receive({f.ack(first, {{first + 4, first + 8}})}).empty()) << c.name << " " << round;
      f.h.advance(Duration::from_millis(2));
      EXPECT_TRUE(data_seqs(f.h.poll()).empty()) << c.name << " " << round;
      EXPECT_TRUE(f.receive({f.ack(first + 8, {})}).empty()) << c.name << " " << round;
    }
    EXPECT_FALSE(f.h.tcp().loss_recovery().active()) << c.name;
  }
}

TEST(Rack, ALostRetransmissionIsFoundByTimeWhenLaterDataArrives) {
  TimedFlight f(6, Duration::from_millis(10));
  ASSERT_EQ(f.receive({f.ack(0, {{1, 4}})}), std::vector<SeqNumber>{f.segment(0)});
  // New data goes after the retransmission; it arrives an RTT later, the retransmission
  // does not: sent before what was delivered and an RTT old, it was lost again.
  const std::size_t first = f.more(2);
  f.h.advance(f.rtt);
  EXPECT_EQ(f.receive({f.ack(0, {{1, 6}, {first, first + 2}})}), std::vector<SeqNumber>{f.segment(0)});
  EXPECT_EQ(f.h.tcp().rtt().backoff_count(), 0);
}

TEST(Rack, ARepairAcknowledgedLateMakesNothingSentBeforeItLookLost) {
  // Ten segments at once; the first four after the first arrive, so the first goes again.
  TimedFlight f(10, Duration::from_millis(10));
  ASSERT_EQ(f.receive({f.ack(0, {{1, 5}})}), std::vector<SeqNumber>{f.segment(0)});
  // The round trip grows threefold (a loaded machine, a queue): the cumulative ACK of the
  // first five comes 30 ms after the repair went, as the first copy's may have. The last
  // five, sent with the first copy, are only as late as it: taking the ACK for the repair's
  // made them look sent a round trip before something delivered, and lost.
  f.h.advance(Duration::from_millis(30));
  EXPECT_TRUE(f.receive({f.ack(5, {})}).empty());
  f.h.advance(Duration::from_millis(1));
  EXPECT_TRUE(data_seqs(f.h.poll()).empty());
  EXPECT_TRUE(f.receive({f.ack(10, {})}).empty());
}

// --- recoveries shown needless ---

TEST(SpuriousRecovery, DsacksForEverySegmentSentAgainUndoTheRecovery) {
  // Ten segments; the first two arrive. Then the peer's ACKs show segments 4 to 7 before
  // 2 and 3, or stop past the loss probe and the retransmission time-out; what went again
  // arrives after the originals and comes back as duplicates (DSACK). Sending again ended
  // the delivery group's startup, which doubles its target each round trip; a recovery
  // shown needless gives it back. One shown needed in part, or on a path that duplicates
  // packets (it could have made a needed repair look needless), gives nothing back.
  enum class Stall { Reordered, TimedOut, ProbedThenTimedOut };
  struct Case {
    const char* name;
    bool path_duplicated;  // a DSACK for data never sent again came first
    Stall stall;
    std::vector<std::size_t> reported;  // the segments the peer reports as duplicates
    bool undone;
  };
  const Case cases[] = {
      {"reordered, both repairs reported", false, Stall::Reordered, {2, 3}, true},
      {"reordered, one of two reported", false, Stall::Reordered, {2}, false},
      {"held past the time-out, its repair reported", false, Stall::TimedOut, {2}, true},
      {"held past the probe and the time-out, both reported", false, Stall::ProbedThenTimedOut, {9, 2}, true},
      {"held past the probe and the time-out, the probe reported", false, Stall::ProbedThenTimedOut, {9}, false},
      {"on a path that duplicates", true, Stall::Reordered, {2, 3}, false},
  };
  const auto dsack = [](const Flight& f, std::size_t ack, std::size_t index) {
    auto repr = f.ack(ack, {});
    repr.sack_ranges[0] = std::pair{f.segment(index).value(), f.segment(index + 1).value()};
    return repr;
  };
  for (const Case& c : cases) {
    TimedFlight f(10, Duration::from_millis(10), true);
    EXPECT_TRUE(f.receive({f.ack(2, {})}).empty()) << c.name;
    if (c.path_duplicated) {
      EXPECT_TRUE(f.receive({dsack(f, 2, 0)}).empty()) << c.name;
    }
    ASSERT_TRUE(f.h.group().in_startup()) << c.name;
    std::vector<SeqNumber> resent;
    const auto wait = [&](Duration step) {
      f.h.advance(step);
      const auto out = data_seqs(f.h.poll());
      resent.insert(resent.end(), out.begin(), out.end());
    };
    switch (c.stall) {
      case Stall::Reordered:
        resent = f.receive({f.ack(2, {{4, 8}})});
        wait(f.rtt);  // past any reordering window
        break;
      case Stall::TimedOut: wait(f.h.tcp().rtt().retransmission_timeout()); break;
      case Stall::ProbedThenTimedOut:
        wait(*f.h.tcp().loss_probe().due_at() - f.h.now);
        // The timer restarted from the probe.
        wait(f.h.tcp().timer().expires_at() - f.h.now);
        break;
    }
    EXPECT_EQ(resent.size(), c.stall == Stall::TimedOut ? 1u : 2u) << c.name;
    EXPECT_FALSE(f.h.group().in_startup()) << c.name;
    // The originals arrive, then the copies.
    EXPECT_TRUE(f.receive({f.ack(10, {})}).empty()) << c.name;
    for (std::size_t index : c.reported) EXPECT_TRUE(f.receive({dsack(f, 10, index)}).empty()) << c.name;
    EXPECT_EQ(f.h.group().in_startup(), c.undone) << c.name;
    EXPECT_EQ(f.h.tcp().spurious_recovery().path_duplicates(), c.path_duplicated) << c.name;
  }
}

TEST(SpuriousRecovery, AnUndoneTimeOutGoesOnFromWhereItWas) {
  // The ACKs stop past the retransmission time-out, then show the flight's first half
  // arrived, and the repair came twice: the time-out was needless. The rest of the flight
  // was not lost either, so it does not go again, and the window does not restart from one
  // segment: new data leaves at once, in full (RFC 4015).
  TimedFlight f(10, Duration::from_millis(10), true);
  f.h.advance(f.h.tcp().rtt().retransmission_timeout());
  ASSERT_EQ(data_seqs(f.h.poll()), std::vector<SeqNumber>{f.segment(0)});
  ASSERT_TRUE(f.h.tcp().restart_window().active());
  auto reported = f.ack(5, {});
  reported.sack_ranges[0] = std::pair{f.segment(0).value(), f.segment(1).value()};
  EXPECT_TRUE(f.receive({reported}).empty());
  EXPECT_FALSE(f.h.tcp().restart_window().active());
  EXPECT_TRUE(f.h.group().in_startup());
  EXPECT_EQ(f.more(4), 10u);
}

// --- as a receiver ---

std::vector<std::uint8_t> bytes(std::size_t count, std::uint8_t fill) {
  return std::vector<std::uint8_t>(count, fill);
}

struct Receiver {
  Receiver() { h.handshake(); }
  // The peer's segment of `payload` at `offset` bytes beyond its first data byte.
  std::vector<Sent> send_at(std::size_t offset, const std::vector<std::uint8_t>& payload,
                            bool timestamp = false) {
    auto repr = h.segment(h.peer_isn + 1 + offset, h.local_isn + 1, Control::Psh);
    repr.payload = payload;
    if (timestamp) repr.timestamp = wire::tcp::TimestampRepr{100, 0};
    return h.send(repr);
  }
  // The SACK blocks of an ACK as offsets from the peer's first data byte.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> blocks(const Sent& sent) const {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    const std::uint32_t base = (h.peer_isn + 1).value();
    for (const auto& block : sent.tcp->sack_ranges) {
      if (block) out.push_back({block->first - base, block->second - base});
    }
    return out;
  }

  Harness h;
};

using Blocks = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

TEST(Reassembly, EachOutOfOrderSegmentIsAckedAtOnceWithItsRangeFirst) {
  Receiver r;
  const auto piece = bytes(100, 'p');
  struct Step {
    std::size_t offset;
    Blocks expected;
  };
  // Five ranges with holes between them; four blocks fit the option space, the latest
  // range first, then those reported before it.
  const Step steps[] = {
      {200, {{200, 300}}},
      {600, {{600, 700}, {200, 300}}},
      {400, {{400, 500}, {600, 700}, {200, 300}}},
      {1000, {{1000, 1100}, {400, 500}, {600, 700}, {200, 300}}},
      {800, {{800, 900}, {1000, 1100}, {400, 500}, {600, 700}}},
      // Joins two ranges: the joined range comes first.
      {300, {{200, 500}, {800, 900}, {1000, 1100}, {600, 700}}},
  };
  for (const Step& step : steps) {
    const auto sent = r.send_at(step.offset, piece);
    ASSERT_EQ(sent.size(), 1u) << step.offset;
    EXPECT_EQ(sent[0].tcp->ack_number, r.h.peer_isn + 1) << step.offset;
    EXPECT_EQ(r.blocks(sent[0]), step.expected) << step.offset;
  }
  // Beside a timestamp only three blocks fit.
  r.h.tcp().set_tsval_generator([] { return 7u; });
  const auto sent = r.send_at(1200, piece, true);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(sent[0].tcp->timestamp);
  EXPECT_EQ(r.blocks(sent[0]), (Blocks{{1200, 1300}, {200, 500}, {800, 900}}));
}

TEST(Reassembly, SegmentsArrivingTogetherAreEachAckedWithTheirRangeFirst) {
  // Six segments with holes between them, one that fills a hole between two of them and one
  // in order reach the socket in one batch, as a burst from a sender over a lossy path. Each
  // draws an ACK of its own (RFC 5681 section 4.2) whose first block is the range it landed
  // in (RFC 2018 section 4). ACKs shared by the batch reported four of its ranges, and the
  // sender sent again what the others held.
  Receiver r;
  const auto piece = bytes(100, 'b');
  struct Arrival {
    std::size_t offset;
    std::pair<std::uint32_t, std::uint32_t> first_block;  // none for the in-order segment
    std::uint32_t acknowledged;
  };
  const Arrival arrivals[] = {
      {200, {200, 300}, 0}, {400, {400, 500}, 0}, {600, {600, 700}, 0},   {800, {800, 900}, 0},
      {1000, {1000, 1100}, 0}, {1200, {1200, 1300}, 0}, {300, {200, 500}, 0}, {0, {}, 100},
  };
  for (const Arrival& arrival : arrivals) {
    auto repr = r.h.segment(r.h.peer_isn + 1 + arrival.offset, r.h.local_isn + 1, Control::Psh);
    repr.payload = piece;
    r.h.inject(repr);
  }
  const auto sent = r.h.poll();
  ASSERT_EQ(sent.size(), std::size(arrivals));
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const Arrival& arrival = arrivals[i];
    EXPECT_EQ(sent[i].tcp->ack_number, r.h.peer_isn + 1 + arrival.acknowledged) << arrival.offset;
    const auto blocks = r.blocks(sent[i]);
    ASSERT_FALSE(blocks.empty()) << arrival.offset;
    if (arrival.acknowledged == 0) {
      EXPECT_EQ(blocks[0], arrival.first_block) << arrival.offset;
    }
  }
}

TEST(Reassembly, MoreThanFourRangesAreHeldUntilTheHolesFill) {
  Receiver r;
  // Ten ranges of ten bytes with a ten-byte hole before each.
  for (std::size_t i = 0; i < 10; ++i) {
    const auto sent = r.send_at(10 + 20 * i, bytes(10, static_cast<std::uint8_t>('a' + i)));
    ASSERT_EQ(sent.size(), 1u) << i;
  }
  EXPECT_EQ(r.h.tcp().assembler().run_count(), 10u);
  // The holes fill from the end: only the last one completes the data.
  for (std::size_t i = 10; i-- > 1;) {
    const auto sent = r.send_at(20 * i, bytes(10, '-'));
    ASSERT_EQ(sent.size(), 1u) << i;
    EXPECT_EQ(sent[0].tcp->ack_number, r.h.peer_isn + 1) << i;
  }
  const auto sent = r.send_at(0, bytes(10, '-'));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].tcp->ack_number, r.h.peer_isn + 1 + 200);
  std::string expected;
  for (std::size_t i = 0; i < 10; ++i)
    expected += std::string(10, '-') + std::string(10, static_cast<char>('a' + i));
  EXPECT_EQ(r.h.read_all(), expected);
}

TEST(Reassembly, ASegmentThatFindsNoRoomStillDrawsAnAck) {
  Receiver r;
  const std::size_t runs = r.h.tcp().assembler().max_runs();
  ASSERT_GT(runs, 4u);
  for (std::size_t i = 0; i < runs; ++i) ASSERT_EQ(r.send_at(10 + 20 * i, bytes(10, 'x')).size(), 1u) << i;
  // One run more than the assembler holds: the data is dropped, the ACK still goes.
  const auto sent = r.send_at(10 + 20 * runs, bytes(10, 'y'));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].tcp->ack_number, r.h.peer_isn + 1);
  EXPECT_EQ(r.h.tcp().assembler().run_count(), runs);
}

TEST(Reassembly, DataSentAgainIsAckedAtOnceAsADuplicate) {
  Receiver r;
  const auto piece = bytes(100, 'd');
  r.send_at(0, piece);
  r.h.advance(Duration::from_millis(20));
  r.h.poll();  // the delayed ACK
  // The peer sends it again twice within a second, as after a lost ACK: each is answered.
  for (int i = 0; i < 2; ++i) {
    const auto sent = r.send_at(0, piece);
    ASSERT_EQ(sent.size(), 1u) << i;
    EXPECT_EQ(sent[0].tcp->ack_number, r.h.peer_isn + 101) << i;
    EXPECT_EQ(r.blocks(sent[0]), (Blocks{{0, 100}})) << i;
  }
  // Out-of-order data held already is reported first, before its range.
  r.send_at(300, piece);
  const auto sent = r.send_at(300, piece);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(r.blocks(sent[0]), (Blocks{{300, 400}, {300, 400}}));
}

}  // namespace loss_recovery_test
}  // namespace brastack_test
