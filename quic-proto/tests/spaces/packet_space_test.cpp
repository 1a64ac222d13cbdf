/*
 * Drives the bookkeeping of sent packets directly, with no connection, clock or real randomness
 * behind it. Packets are recorded under their numbers and leave the record singly or through an
 * ACK frame, while the count of trailing non-eliciting packets has to keep step. The packet number
 * filter draws on the same space for its numbers, leaves out chosen ones and rejects an
 * acknowledgement that covers one. The last tests follow the delay asked of the peer, from the
 * choice of a value to its acknowledgement. Times and random words are fixed, so the expected
 * values can be worked out by hand.
 */
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "veltra_proto/connection/spaces/ack_frequency.hpp"
#include "veltra_proto/connection/spaces/packet_number_filter.hpp"
#include "veltra_proto/connection/spaces/packet_space.hpp"

namespace veltra_proto::connection::spaces {
// Named, not anonymous, so the file's helpers cannot meet another file's in one unity batch.
namespace packet_space_test {

using namespace std::chrono_literals;

const Instant T0 = Instant(100s);
// Answers the per-stream question that maybe_queue_probe and is_empty ask. It is no for each
// stream, as these tests keep no stream state.
const auto NO_CREDIT = [](StreamId) { return false; };

// A packet without frames: it has nothing to retransmit unless the test adds something.
SentPacket sent(bool ack_eliciting, std::uint16_t size = 100) {
  SentPacket packet;
  packet.sent_at = T0;
  packet.ack_eliciting = ack_eliciting;
  packet.size = size;
  return packet;
}

// Random words from a script, so each test decides what the filter draws.
struct ScriptedRandom {
  // The two widths are drawn from separate queues, front first, so a test lists its words in the
  // order the filter asks for them.
  std::deque<std::uint32_t> words32;
  std::deque<std::uint64_t> words64;
  // An exhausted script fails the test; the all-ones word ends any rejection loop.
  std::uint32_t next_u32() {
    if (words32.empty()) {
      ADD_FAILURE() << "script of 32-bit words exhausted";
      return ~0u;
    }
    const auto w = words32.front();
    words32.pop_front();
    return w;
  }
  std::uint64_t next_u64() {
    if (words64.empty()) {
      ADD_FAILURE() << "script of 64-bit words exhausted";
      return ~std::uint64_t{0};
    }
    const auto w = words64.front();
    words64.pop_front();
    return w;
  }
};

TEST(PacketSpaceTest, TakingNumbersCountsPacketsUnderTheCurrentKeys) {
  PacketSpace space(T0);
  EXPECT_EQ(space.largest_acked_send_time, T0);
  EXPECT_FALSE(space.crypto);
  EXPECT_TRUE(space.crypto_stream.ordered());
  EXPECT_EQ(space.crypto_stream.bytes_consumed(), 0u);
  EXPECT_EQ(space.crypto_offset, 0u);
  // Numbers start at 0, and taking one advances both next_packet_number and the count for the
  // current keys.
  EXPECT_EQ(space.take_packet_number(), 0u);
  EXPECT_EQ(space.take_packet_number(), 1u);
  EXPECT_EQ(space.next_packet_number, 2u);
  EXPECT_EQ(space.packets_under_current_keys, 2u);
}

TEST(PacketSpaceTest, AtMost1001NonElicitingPacketsAfterTheLastElicitingOneStayRecorded) {
  PacketSpace space(T0);
  EXPECT_FALSE(space.record_sent(0, sent(true)));
  for (std::uint64_t n = 1; n <= 1001; ++n) ASSERT_FALSE(space.record_sent(n, sent(false))) << n;
  EXPECT_EQ(space.non_eliciting_tail_count, 1001u);
  // The 1001 packets of the tail and the ack-eliciting packet 0.
  EXPECT_EQ(space.sent_packets.size(), 1002u);

  // One more would make a tail of 1002, so the space drops the oldest of the tail and returns it;
  // both counts stay as they were.
  auto forgotten = space.record_sent(1002, sent(false));
  ASSERT_TRUE(forgotten);
  EXPECT_EQ(forgotten->first, 1u);  // the oldest of the tail; the ack-eliciting 0 stays
  EXPECT_EQ(space.non_eliciting_tail_count, 1001u);
  EXPECT_EQ(space.sent_packets.size(), 1002u);
  EXPECT_TRUE(space.sent_packets.contains(0));

  // Taking a tail packet shrinks the tail; the next one is recorded without forgetting.
  ASSERT_TRUE(space.take(500));
  EXPECT_EQ(space.non_eliciting_tail_count, 1000u);
  EXPECT_FALSE(space.record_sent(1003, sent(false)));
  EXPECT_EQ(space.non_eliciting_tail_count, 1001u);

  // An ack-eliciting packet starts a new tail.
  EXPECT_FALSE(space.record_sent(1004, sent(true)));
  EXPECT_EQ(space.non_eliciting_tail_count, 0u);
  EXPECT_EQ(space.last_ack_eliciting_number, 1004u);
  ASSERT_TRUE(space.take(1003));  // below the new eliciting packet: the tail is untouched
  EXPECT_EQ(space.non_eliciting_tail_count, 0u);
  // A number already taken is no longer recorded, so a second take returns nothing.
  EXPECT_FALSE(space.take(1003));
}

// A probe needs something the peer will acknowledge. Frames already pending will do; failing that,
// those of a packet in flight are queued again; only when neither exists is a PING owed, or an
// immediate ACK request in its place if the caller asks for one.
TEST(PacketSpaceTest, ProbeCarriesPendingFramesOldRetransmitsOrAPing) {
  struct Case {
    const char* name;
    bool pending_frame;
    bool packet_with_frames;
    bool immediate_ack;
    bool ping_owed;
    bool immediate_ack_owed;
    bool moved_into_pending;
  };
  const std::vector<Case> cases = {
      {"nothing at all", false, false, false, true, false, false},
      {"nothing, immediate ACK requested", false, false, true, false, true, false},
      {"pending frames", true, false, false, false, false, false},
      {"an in-flight packet's frames", false, true, false, false, false, true},
  };
  for (const auto& c : cases) {
    PacketSpace space(T0);
    space.probes_owed = 1;
    if (c.pending_frame) space.pending.max_data = true;
    // This record has no frames, so the search for something to resend has to pass it over and go
    // on to packet 4.
    space.record_sent(3, sent(true));  // nothing to retransmit
    if (c.packet_with_frames) {
      SentPacket packet = sent(true);
      packet.retransmits.ensure().retire_connection_ids.push_back(9);
      space.record_sent(4, std::move(packet));
    }
    space.maybe_queue_probe(c.immediate_ack, NO_CREDIT);
    EXPECT_EQ(space.ping_owed, c.ping_owed) << c.name;
    EXPECT_EQ(space.immediate_ack_owed, c.immediate_ack_owed) << c.name;
    if (c.moved_into_pending) {
      EXPECT_EQ(space.pending.retire_connection_ids, std::vector<std::uint64_t>{9}) << c.name;
      // The frames are moved, not copied: packet 4 stays recorded as in flight, but a later probe
      // or loss cannot queue the same frames again from it.
      EXPECT_FALSE(space.sent_packets.at(4).retransmits.has_value()) << c.name;
    }
  }
  // Here probes_owed is left alone, so the call must not ask for anything, even with an immediate
  // ACK requested.
  PacketSpace idle(T0);
  idle.maybe_queue_probe(true, NO_CREDIT);
  EXPECT_FALSE(idle.ping_owed);
  EXPECT_FALSE(idle.immediate_ack_owed);
}

TEST(PacketSpaceTest, TakesNewlyAcknowledgedPacketsInAscendingOrder) {
  PacketSpace space(T0);
  // Packets 0, 5, 10 and 15 are ack-eliciting, which leaves 16 to 19 as the tail. Number 11 is
  // then taken, so it is missing inside an acknowledged range.
  for (std::uint64_t n = 0; n < 20; ++n) space.record_sent(n, sent(n % 5 == 0));
  space.take(11);
  ArrayRangeSet acked;
  // Ranges exclude their end: {2, 5} covers 2, 3 and 4, and {9, 13} covers 9 to 12.
  acked.insert({2, 5});
  acked.insert({9, 13});
  acked.insert({17, 18});  // in the non-eliciting tail behind 15
  acked.insert({30, 31});  // never sent
  std::vector<std::uint8_t> encoded;
  // Encoding and decoding gives the ACK in its wire form, where ranges run from the highest number
  // down. The ascending order checked below therefore has to be produced by take_newly_acked.
  frame::Ack::encode(0, acked, nullptr, encoded);
  auto iter = frame::Iter::make(platform::Bytes::copy_from(encoded));
  ASSERT_TRUE(iter);
  auto decoded = iter->next();
  ASSERT_TRUE(decoded && *decoded);
  const auto* ack = (*decoded)->get_if<frame::Ack>();
  ASSERT_NE(ack, nullptr);

  std::vector<std::pair<std::uint64_t, SentPacket>> out;
  out.emplace_back(99, sent(true));  // appended to, not replaced
  const std::uint64_t tail_before = space.non_eliciting_tail_count;
  space.take_newly_acked(*ack, out);
  std::vector<std::uint64_t> numbers;
  for (const auto& [number, packet] : out) numbers.push_back(number);
  EXPECT_EQ(numbers, (std::vector<std::uint64_t>{99, 2, 3, 4, 9, 10, 12, 17}));
  EXPECT_TRUE(out[5].second.ack_eliciting);  // 10
  // Of the 20 packets, 11 went first and the ACK took seven: 2, 3, 4, 9, 10, 12 and 17.
  EXPECT_EQ(space.sent_packets.size(), 12u);
  EXPECT_FALSE(space.sent_packets.contains(10));
  EXPECT_TRUE(space.sent_packets.contains(13));
  // Of those taken, only 17 lies behind the last ack-eliciting packet, so the tail shrinks by one.
  EXPECT_EQ(space.non_eliciting_tail_count, tail_before - 1);
}

// A packet's STREAM frames stay in order and whole as the list outgrows its inline room,
// is copied, moved from and cleared; one or two frames take no heap storage.
TEST(PacketSpaceTest, StreamFramesKeepTheirOrderInPlaceAndOnTheHeap) {
  // Each field follows from n, so a frame lost, swapped or cut short shows. For n = 3: stream 12,
  // offsets 30 to 35, fin set.
  const auto meta = [](std::uint64_t n) {
    return frame::StreamMeta{StreamId(4 * n), {n * 10, n * 10 + 5}, n % 3 == 0};
  };
  const auto expect_frames = [&](const StreamFrames& frames, std::uint64_t count) {
    ASSERT_EQ(frames.size(), count);
    EXPECT_EQ(frames.empty(), count == 0);
    std::uint64_t n = 0;
    for (const frame::StreamMeta& m : frames) {
      EXPECT_EQ(m.id, StreamId(4 * n)) << n;
      EXPECT_EQ(m.offsets.start, n * 10) << n;
      EXPECT_EQ(m.offsets.end, n * 10 + 5) << n;
      EXPECT_EQ(m.fin, n % 3 == 0) << n;
      ++n;
    }
    // Iteration has to visit as many frames as size() reports.
    EXPECT_EQ(n, count);
  };
  // The counts lie around the inline room of two frames: 2 still fits, 3 is the first to need the
  // heap, and 9 makes the heap storage grow further.
  for (std::uint64_t count : {0, 1, 2, 3, 4, 9}) {
    SCOPED_TRACE(count);
    StreamFrames frames;
    for (std::uint64_t n = 0; n < count; ++n) frames.push_back(meta(n));
    expect_frames(frames, count);
    EXPECT_EQ(frames.is_inline(), count <= 2);

    StreamFrames copy = frames;
    expect_frames(copy, count);
    // Growing the copy must not touch the original. With count 2 the copy moves to the heap while
    // the original stays inline.
    copy.push_back(meta(count));
    expect_frames(copy, count + 1);
    expect_frames(frames, count);

    StreamFrames moved = std::move(frames);
    expect_frames(moved, count);
    EXPECT_TRUE(frames.empty());  // NOLINT(bugprone-use-after-move): a moved-from list is empty
    // A moved-from list must also be usable again, not just empty.
    frames.push_back(meta(0));
    expect_frames(frames, 1);

    StreamFrames assigned;
    // The target already holds a frame, which the move assignment has to replace rather than keep.
    assigned.push_back(meta(0));
    assigned = std::move(copy);
    expect_frames(assigned, count + 1);
    EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move)

    assigned.clear();
    expect_frames(assigned, 0);
    // Three frames after clear go past the inline room, so a cleared list must be able to fill up
    // again from its first slot.
    for (std::uint64_t n = 0; n < 3; ++n) assigned.push_back(meta(n));
    expect_frames(assigned, 3);
  }
}

// Packets recorded after an acknowledgement go into the nodes it freed: each record must
// hold what was recorded for its own number, in the space and in a copy of it.
TEST(PacketSpaceTest, PacketsRecordedAfterAnAcknowledgementKeepTheirOwnRecords) {
  const auto packet_of = [](std::uint64_t n) {
    SentPacket packet = sent(true, static_cast<std::uint16_t>(1000 + n));
    packet.stream_frames.push_back({StreamId(4 * n), {n * 100, n * 100 + 50}, false});
    // Only even numbers carry a frame to retransmit. An odd packet stored in a node that an even
    // one left behind would show leftovers in is_empty.
    if (n % 2 == 0) packet.retransmits.ensure().retire_connection_ids.push_back(n);
    return packet;
  };
  // Expects exactly the numbers from first up to, but not including, end, in ascending order.
  const auto expect_records = [&](const PacketSpace& space, std::uint64_t first, std::uint64_t end) {
    ASSERT_EQ(space.sent_packets.size(), end - first);
    std::uint64_t n = first;
    for (const auto& [number, packet] : space.sent_packets) {
      ASSERT_EQ(number, n) << n;
      EXPECT_EQ(packet.size, 1000 + n) << n;
      ASSERT_EQ(packet.stream_frames.size(), 1u) << n;
      EXPECT_EQ(packet.stream_frames[0].id, StreamId(4 * n)) << n;
      EXPECT_EQ(packet.stream_frames[0].offsets.start, n * 100) << n;
      EXPECT_EQ(packet.retransmits.is_empty(NO_CREDIT), n % 2 != 0) << n;
      ++n;
    }
  };
  PacketSpace space(T0);
  for (std::uint64_t n = 0; n < 40; ++n) space.record_sent(n, packet_of(n));
  ArrayRangeSet acked;
  // Acknowledges 0 to 35 and leaves 36 to 39 recorded.
  acked.insert({0, 36});
  std::vector<std::uint8_t> encoded;
  frame::Ack::encode(0, acked, nullptr, encoded);
  auto iter = frame::Iter::make(platform::Bytes::copy_from(encoded));
  ASSERT_TRUE(iter);
  auto decoded = iter->next();
  ASSERT_TRUE(decoded && *decoded);
  const auto* ack = (*decoded)->get_if<frame::Ack>();
  ASSERT_NE(ack, nullptr);
  std::vector<std::pair<std::uint64_t, SentPacket>> out;
  space.take_newly_acked(*ack, out);
  ASSERT_EQ(out.size(), 36u);
  for (std::uint64_t n = 0; n < 36; ++n) {
    EXPECT_EQ(out[n].first, n);
    EXPECT_EQ(out[n].second.size, 1000 + n);
    ASSERT_EQ(out[n].second.stream_frames.size(), 1u);
    EXPECT_EQ(out[n].second.stream_frames[0].id, StreamId(4 * n));
  }

  for (std::uint64_t n = 40; n < 80; ++n) space.record_sent(n, packet_of(n));
  expect_records(space, 36, 80);
  // The copy gets 80 to 83 of its own; the original must still end at 79, so the two cannot share
  // records.
  PacketSpace copy = space;
  for (std::uint64_t n = 80; n < 84; ++n) copy.record_sent(n, packet_of(n));
  expect_records(copy, 36, 84);
  expect_records(space, 36, 80);
  // A number already recorded is overwritten, not added.
  space.record_sent(79, packet_of(79));
  expect_records(space, 36, 80);
}

TEST(PacketNumberFilterTest, SkipsFallFurtherApartAndAreNeverSent) {
  // The first skip comes from the top 6 bits of a 32-bit word, so 5 shifted left by 26 gives 5.
  // Later skips take 64-bit words; their ranges here have widths 64 and 128, powers of two, so no
  // word is rejected.
  ScriptedRandom rng{{5u << 26}, {0, 63, 0}};
  PacketNumberFilter filter(rng);
  EXPECT_EQ(filter.next_skip(), 5u);
  PacketSpace data(T0);
  std::vector<std::uint64_t> numbers;
  for (int i = 0; i < 5; ++i) numbers.push_back(filter.allocate(rng, data));
  EXPECT_EQ(numbers, (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
  // preview tells the number allocate would hand out next, without using it up: 5 is to be
  // skipped, so 6.
  EXPECT_EQ(filter.preview(data), 6u);
  EXPECT_EQ(filter.allocate(rng, data), 6u);  // 5 skipped
  EXPECT_EQ(filter.previous_skip(), 5u);
  EXPECT_EQ(filter.next_skip(), 64u);  // the draw 0 from [64, 128)
  EXPECT_EQ(filter.exponent(), 7u);
  EXPECT_EQ(data.packets_under_current_keys, 7u);  // the skipped number counts too

  while (data.next_packet_number < 64) filter.allocate(rng, data);
  EXPECT_EQ(filter.allocate(rng, data), 65u);
  EXPECT_EQ(filter.next_skip(), 128u + 63u);  // the draw 63 from [128, 256)
}

TEST(PacketNumberFilterTest, FirstSkipZeroMeansTheFirstPacketIsOne) {
  // The lower 26 bits are all set to show that they have no part in the draw.
  ScriptedRandom rng{{0x03ffffffu}, {0}};  // top 6 bits 0
  PacketNumberFilter filter(rng);
  PacketSpace data(T0);
  EXPECT_EQ(filter.preview(data), 1u);
  EXPECT_EQ(filter.allocate(rng, data), 1u);
}

TEST(PacketNumberFilterTest, ANextSkipAlwaysLiesAheadOfTheNumberHandedOut) {
  // Skipping 63 hands out 64; a draw of 64 would never come round, so the draw is from
  // [65, 128). Its width 63 rejects words below 2^64 mod 63 = 16; 63 is the first kept.
  ScriptedRandom rng{{63u << 26}, {15, 63}};
  PacketNumberFilter filter(rng);
  PacketSpace data(T0);
  while (data.next_packet_number < 63) filter.allocate(rng, data);
  EXPECT_EQ(filter.allocate(rng, data), 64u);
  // The kept word 63 modulo the width 63 is 0, which gives the lower bound 65.
  EXPECT_EQ(filter.next_skip(), 65u);
  // Both words are used up: 15 was rejected and 63 kept.
  EXPECT_TRUE(rng.words64.empty());
}

TEST(PacketNumberFilterTest, AcknowledgingTheSkippedNumberIsAProtocolViolation) {
  ScriptedRandom rng{{2u << 26}, {0}};
  PacketNumberFilter filter(rng);
  PacketSpace data(T0);
  // Handing out 3 has already drawn the next skip, so verify_ack has to remember the previous one,
  // 2.
  for (int i = 0; i < 4; ++i) filter.allocate(rng, data);  // 0, 1, 3, 4
  struct Case {
    SpaceId space;
    Range acked;
    bool ok;
  };
  // With ends excluded, {1, 4} covers 2 in its middle and {2, 3} is 2 alone; {0, 2} and {3, 5}
  // stop just short of it or start just after. The filter applies to the Data space, so the same
  // {1, 4} passes for Handshake.
  for (const auto& c : {Case{SpaceId::Data, {0, 2}, true}, Case{SpaceId::Data, {3, 5}, true},
                        Case{SpaceId::Data, {1, 4}, false}, Case{SpaceId::Data, {2, 3}, false},
                        Case{SpaceId::Handshake, {1, 4}, true}}) {
    const auto result = filter.verify_ack(c.space, c.acked);
    EXPECT_EQ(result.has_value(), c.ok) << c.acked;
    if (!result) {
      EXPECT_EQ(result.error(), TransportError::PROTOCOL_VIOLATION("unsent packet acked"));
    }
  }
}

// The tests vary only the delay; nullopt means none is configured, and the peer's own limit is
// used.
AckFrequencySettings ack_frequency_config(std::optional<Duration> max_ack_delay) {
  return {VarInt::constant(10), max_ack_delay, VarInt::constant(3)};
}

TEST(AckFrequencyStateTest, WantedDelayIsClampedBetweenThePeersMinimumAndTheRtt) {
  struct Case {
    std::optional<Duration> configured;
    Duration rtt;
    std::optional<std::uint64_t> peer_min_micros;
    Duration wanted;
  };
  for (const auto& c : {Case{std::nullopt, 10ms, std::nullopt, 25ms},  // the peer's limit, 25 ms
                        Case{100ms, 10ms, std::nullopt, 25ms},        // at most max(rtt, 25 ms)
                        Case{100ms, 80ms, std::nullopt, 80ms},
                        Case{1ms, 80ms, 5'000, 5ms},                  // not below the peer's minimum
                        Case{1ms, 80ms, std::nullopt, 1ms},
                        Case{100ms, 10ms, 200'000, 200ms}}) {         // the minimum wins over the RTT bound
    TransportParameters peer;
    // Left unset, the peer's minimum sets no floor, which is why 1 ms can stay 1 ms.
    if (c.peer_min_micros) peer.min_ack_delay = VarInt::from_u64(*c.peer_min_micros).value();
    EXPECT_EQ(AckFrequencyState().wanted_ack_delay(c.rtt, ack_frequency_config(c.configured), peer), c.wanted)
        << c.wanted.count();
  }
}

TEST(AckFrequencyStateTest, SendsTheFirstFrameAndThenOnlyChangesAboveTwentyPercent) {
  AckFrequencyState state;
  const TransportParameters peer;
  // The first frame is due even though 25 ms equals the peer's limit; take_sequence then marks it
  // as sent.
  EXPECT_TRUE(state.should_send_ack_frequency(10ms, ack_frequency_config(25ms), peer));
  EXPECT_EQ(state.take_sequence(), VarInt::constant(0));
  EXPECT_EQ(state.next_outgoing_sequence_number(), VarInt::constant(1));
  // Each delay is compared with 25 ms: 29 and 21 differ by 16 percent, 31 and 19 by 24. Asking
  // does not change the state, or 21 after 31 would count as a large change. The RTT of 40 ms
  // keeps the upper bound out of the way.
  for (auto [desired, send] : {std::pair{25ms, false}, std::pair{29ms, false}, std::pair{31ms, true},
                               std::pair{21ms, false}, std::pair{19ms, true}}) {
    EXPECT_EQ(state.should_send_ack_frequency(40ms, ack_frequency_config(desired), peer), send) << desired.count();
  }
  // A request in flight is what the next one is compared with.
  state.on_request_sent(12, 50ms);
  // 55 is 10 percent above the 50 ms in flight, but more than double the 25 ms still in force.
  EXPECT_FALSE(state.should_send_ack_frequency(60ms, ack_frequency_config(55ms), peer));
  EXPECT_EQ(state.probe_ack_delay(), 50ms);
  // Packet 11 did not carry the request, so its acknowledgement leaves the limit at 25 ms.
  state.on_request_acked(11);
  EXPECT_EQ(state.peer_ack_delay_limit(), 25ms);
  state.on_request_acked(12);
  EXPECT_EQ(state.peer_ack_delay_limit(), 50ms);
  EXPECT_EQ(state.unacked_request(), std::nullopt);
  EXPECT_EQ(state.probe_ack_delay(), 50ms);
  // Until this request is acknowledged the peer may still be using the old 50 ms, so probes have
  // to allow for it.
  state.on_request_sent(13, 10ms);
  EXPECT_EQ(state.probe_ack_delay(), 50ms);  // the larger of the two
}

TEST(AckFrequencyStateTest, RequestedDelayIsWholeMicroseconds) {
  // Duration counts nanoseconds here; the remainder of 999 is cut off, not rounded up to 26,000. A
  // negative delay becomes 0, as a VarInt has no sign.
  EXPECT_EQ(request_max_ack_delay_micros(Duration(25'999'999)), VarInt::constant(25'999));
  EXPECT_EQ(request_max_ack_delay_micros(Duration(-5)), VarInt::constant(0));
}

}  // namespace packet_space_test
}  // namespace veltra_proto::connection::spaces
