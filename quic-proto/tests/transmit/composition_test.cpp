// Frame composition of one packet: CRYPTO splitting, ACK contents, and the path frames.

#include <gtest/gtest.h>

#include "connection_fixture.hpp"

namespace veltra_proto::connection {
namespace {

using namespace transmit_test;

// Calls populate_packet directly and parses the bytes it wrote as bare frames, so packet headers,
// sealing and congestion gates play no part. The populate helper refills buf_ and sent_ on each
// call, so a check on either belongs before the next call. The tests compare three things: the
// decoded frames, the record in sent_, and what stays queued in the connection.
class CompositionTest : public ::testing::Test {
 protected:
  std::vector<frame::Frame> populate(SpaceId space, std::size_t max_size, Instant now = T0) {
    buf_.clear();
    sent_ = Access::populate_packet(*client_, now, space, buf_, max_size, 0);
    std::vector<frame::Frame> frames;
    // An empty buffer is a valid outcome: no frame was due. It gives an empty list rather than a
    // failed expectation.
    if (buf_.empty()) return frames;
    auto iter = frame::Iter::make(platform::Bytes::from_vector(std::vector<std::uint8_t>(buf_)));
    EXPECT_TRUE(iter.has_value());
    if (!iter) return frames;
    while (auto next = iter->next()) {
      EXPECT_TRUE(next->has_value());
      if (!next->has_value()) break;
      frames.push_back(**next);
    }
    return frames;
  }

  std::unique_ptr<Connection> client_ = make_client(T0, std::make_shared<const TransportConfig>());
  std::vector<std::uint8_t> buf_;
  spaces::SentFrames sent_;
};

TEST_F(CompositionTest, CryptoDataIsCutAt16383BytesAndTheRestStaysInFront) {
  auto& pending = Access::space(*client_, SpaceId::Initial).pending;
  // A new client already holds its ClientHello here, which would otherwise come out ahead of the
  // test's entries.
  pending.crypto = {};
  pending.crypto.push_back(
      frame::Crypto{7, platform::Bytes::from_vector(std::vector<std::uint8_t>(20'000, 0x16))});
  pending.crypto.push_back(frame::Crypto{20'007, platform::Bytes::from_vector({1, 2, 3})});

  // Room for everything: two frames of the first entry, then the second entry.
  auto frames = populate(SpaceId::Initial, 40'000);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].get_if<frame::Crypto>()->offset, 7u);
  EXPECT_EQ(frames[0].get_if<frame::Crypto>()->data.size(), 16'383u);
  // The second piece starts at 7 + 16,383 = 16,390 and holds 3,617 bytes, so it ends at 20,007,
  // just where the second entry begins.
  EXPECT_EQ(frames[1].get_if<frame::Crypto>()->offset, 7u + 16'383u);
  EXPECT_EQ(frames[1].get_if<frame::Crypto>()->data.size(), 20'000u - 16'383u);
  EXPECT_EQ(frames[2].get_if<frame::Crypto>()->offset, 20'007u);
  EXPECT_TRUE(pending.crypto.empty());
  ASSERT_TRUE(sent_.retransmits.has_value());
  // The record holds the three frames as they were cut, not the two entries as they were queued.
  EXPECT_EQ(sent_.retransmits.get()->crypto.size(), 3u);

  // A packet with less room takes what fits; the rest keeps its place with its offset.
  pending.crypto.push_back(
      frame::Crypto{7, platform::Bytes::from_vector(std::vector<std::uint8_t>(20'000, 0x16))});
  frames = populate(SpaceId::Initial, 1000);
  ASSERT_EQ(frames.size(), 1u);
  const std::size_t taken = frames[0].get_if<frame::Crypto>()->data.size();
  EXPECT_LE(buf_.size(), 1000u);
  // Together with the line above, this leaves fewer than 10 bytes for the frame's type, offset and
  // length.
  EXPECT_GT(taken, 990u);
  ASSERT_EQ(pending.crypto.size(), 1u);
  // If 994 bytes were taken, the rest would start at 1,001 with 19,006 bytes left.
  EXPECT_EQ(pending.crypto.front().offset, 7u + taken);
  EXPECT_EQ(pending.crypto.front().data.size(), 20'000u - taken);
}

TEST_F(CompositionTest, AcksCarryTheDelaySinceTheLargestInEighthsAndEcnCountsWhenReceivingEcn) {
  auto& space = Access::space(*client_, SpaceId::Initial);
  space.pending.crypto = {};
  space.pending_acks.add_received(3, T0);
  space.pending_acks.add_received(5, T0);
  space.pending_acks.set_immediate_ack_required();
  space.ecn_received_counts = {4, 0, 1};
  for (const bool ecn : {false, true}) {
    // The counts are set in the space in both passes, so this flag alone decides whether they are
    // sent. Writing an ACK does not use up the ranges, so the second pass reports them again.
    Access::receiving_ecn(*client_) = ecn;
    const auto frames = populate(SpaceId::Initial, 1000, T0 + 800us);
    ASSERT_EQ(frames.size(), 1u);
    const auto* ack = frames[0].get_if<frame::Ack>();
    ASSERT_NE(ack, nullptr);
    EXPECT_EQ(ack->largest, 5u);
    // Packet 5 arrived at T0, 800 µs ago, and the field counts units of 8 µs: 800 / 8 = 100.
    EXPECT_EQ(ack->delay, 100u);
    EXPECT_EQ(ack->ecn, ecn ? std::optional(frame::EcnCounts{4, 0, 1}) : std::nullopt);
    EXPECT_EQ(sent_.largest_acked, 5u);
  }
}

TEST_F(CompositionTest, APathChallengeRepeatsUntilValidatedButIsOwedOnce) {
  auto& path = Access::path(*client_);
  path.challenge = 0x1234;
  path.challenge_owed = true;
  // The first pass clears challenge_owed, and the second still sends the frame because challenge
  // itself stays set.
  for (int i = 0; i < 2; ++i) {
    const auto frames = populate(SpaceId::Data, 1200);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].get_if<frame::PathChallenge>()->value, 0x1234u);
    EXPECT_TRUE(sent_.needs_padding);
    EXPECT_TRUE(sent_.other_ack_eliciting);
    EXPECT_FALSE(path.challenge_owed);
  }
}

TEST_F(CompositionTest, OnlyResponsesForThePathsAddressGoIntoPackets) {
  // The client's path leads to SERVER_ADDRESS, so this response matches no packet on it and
  // nothing is written.
  Access::path_responses(*client_).push(1, 0xabc, CLIENT_ADDRESS);
  EXPECT_TRUE(populate(SpaceId::Data, 1200).empty());
  Access::path_responses(*client_).push(2, 0xdef, SERVER_ADDRESS);
  const auto frames = populate(SpaceId::Data, 1200);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].get_if<frame::PathResponse>()->value, 0xdefu);
  EXPECT_TRUE(sent_.needs_padding);
}

}  // namespace
}  // namespace veltra_proto::connection
