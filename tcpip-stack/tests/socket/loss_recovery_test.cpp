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
  explicit Flight(std::size_t count) {
    h.handshake();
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

TEST(LossRecovery, AProbeSendsTheFirstUnackedSegmentAgainWhenNothingElseMoves) {
  Flight f(10);
  auto resent = f.receive({f.ack(2, {}), f.ack(2, {{3, 4}}), f.ack(2, {{3, 5}}), f.ack(2, {{3, 10}})});
  ASSERT_EQ(resent, std::vector<SeqNumber>{f.segment(2)});
  // The retransmission is lost and nothing else is left to send. The handshake measured
  // an RTT of 0, so the probe is due 1 ms after the last progress, long before the RTO.
  const auto probe_at = f.h.tcp().loss_probe().due_at();
  ASSERT_TRUE(probe_at);
  EXPECT_EQ(*probe_at - f.h.now, Duration::from_millis(1));
  f.h.advance(Duration::from_micros(999));
  EXPECT_TRUE(data_seqs(f.h.poll()).empty());
  f.h.advance(Duration::from_micros(1));
  EXPECT_EQ(data_seqs(f.h.poll()), std::vector<SeqNumber>{f.segment(2)});
  // The next probe waits twice as long.
  f.h.advance(Duration::from_micros(1999));
  EXPECT_TRUE(data_seqs(f.h.poll()).empty());
  f.h.advance(Duration::from_micros(1));
  EXPECT_EQ(data_seqs(f.h.poll()), std::vector<SeqNumber>{f.segment(2)});
  EXPECT_EQ(f.h.tcp().timer().kind(), socket::tcp::Timer::Kind::Retransmit);
  EXPECT_EQ(f.h.tcp().rtt().backoff_count(), 0);
}

TEST(LossRecovery, AfterATimeOutSackedDataIsNotSentAgain) {
  Flight f(6);
  // Segment 0 is lost; the peer has reported 1 and 2, too few to take 0 for lost.
  EXPECT_TRUE(f.receive({f.ack(0, {{1, 2}}), f.ack(0, {{1, 3}})}).empty());
  f.h.advance(f.h.tcp().rtt().retransmission_timeout());
  const auto resent = data_seqs(f.h.poll());
  // Everything unSACKed goes again, nothing the peer holds.
  EXPECT_EQ(resent, (std::vector<SeqNumber>{f.segment(0), f.segment(3), f.segment(4), f.segment(5)}));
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

TEST(Reassembly, SegmentsArrivingTogetherShareAcksThatReportEachRangeTwice) {
  Receiver r;
  // Six segments with holes between them reach the socket in one batch.
  const auto piece = bytes(100, 'b');
  for (std::size_t i = 1; i <= 6; ++i) {
    auto repr = r.h.segment(r.h.peer_isn + 1 + 200 * i, r.h.local_isn + 1, Control::Psh);
    repr.payload = piece;
    r.h.inject(repr);
  }
  const auto sent = r.h.poll();
  // Fewer ACKs than segments; each range in two of them, so one lost ACK loses nothing;
  // ranges first reported in ascending order, as they were sent.
  ASSERT_GE(sent.size(), 2u);
  ASSERT_LT(sent.size(), 6u);
  std::map<std::uint32_t, int> reports;
  std::uint32_t highest_reported = 0;
  for (const auto& ack : sent) {
    EXPECT_EQ(ack.tcp->ack_number, r.h.peer_isn + 1);
    std::uint32_t highest_here = 0;
    for (const auto& [start, end] : r.blocks(ack)) {
      EXPECT_EQ(end - start, 100u);
      if (reports[start]++ == 0) {
        EXPECT_GT(start, highest_reported) << start;
      }
      highest_here = std::max(highest_here, start);
    }
    highest_reported = std::max(highest_reported, highest_here);
  }
  ASSERT_EQ(reports.size(), 6u);
  for (const auto& [start, count] : reports) EXPECT_GE(count, 2) << start;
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
