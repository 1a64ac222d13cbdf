// Loss recovery driven by scripted segments: as a receiver, how out-of-order data is held
// and acknowledged.

#include <gtest/gtest.h>

#include "../support/harness.hpp"

namespace brastack_test {
namespace loss_recovery_test {

using time::Duration;
using wire::tcp::Control;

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
