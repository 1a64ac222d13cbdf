// Which stream's frames go into a packet, and the stream control frames.

#include <gtest/gtest.h>

#include <tuple>

#include "streams_fixture.hpp"
#include "veltra_proto/connection/streams/pending_streams_queue.hpp"

namespace veltra_proto::connection::streams {
namespace {

using namespace veltra_proto::connection::streams::testing;
using namespace veltra_proto::connection::spaces;
using namespace veltra_proto::connection::unsent_admission;
using namespace veltra_proto::connection::transmission_observation;

std::vector<StreamId> ids_of(const std::vector<frame::StreamMeta>& frames) {
  std::vector<StreamId> out;
  for (const auto& f : frames) out.push_back(f.id);
  return out;
}

// Frames of at most ~100 bytes each, one per packet.
std::vector<StreamId> next_senders(StreamsFixture& f, int packets, bool fair) {
  std::vector<StreamId> out;
  for (int i = 0; i < packets; ++i) {
    for (StreamId id : ids_of(f.packet(100 + StreamsState::STREAM_FRAME_SIZE_BOUND, fair))) out.push_back(id);
  }
  return out;
}

TEST(StreamScheduling, FairSchedulingAlternatesStreamsOfEqualPriority) {
  StreamsFixture f;
  const StreamId a = f.open();
  const StreamId b = f.open();
  ASSERT_TRUE(f.write(a, 1'000));
  ASSERT_TRUE(f.write(b, 1'000));
  EXPECT_EQ(next_senders(f, 4, true), (std::vector<StreamId>{a, b, a, b}));
}

TEST(StreamScheduling, WithoutFairnessTheStreamBeingSentKeepsGoing) {
  StreamsFixture f;
  const StreamId a = f.open();
  const StreamId b = f.open();
  ASSERT_TRUE(f.write(a, 1'000));
  ASSERT_TRUE(f.write(b, 50));
  EXPECT_EQ(next_senders(f, 1, true), (std::vector<StreamId>{a}));
  const auto sent_b = f.packet(100 + StreamsState::STREAM_FRAME_SIZE_BOUND, true);
  ASSERT_EQ(ids_of(sent_b).front(), b);  // all of b, then a fills the rest
  EXPECT_EQ(next_senders(f, 2, false), (std::vector<StreamId>{a, a}));

  // A recovery-lane stream of equal priority goes ahead of the held one...
  f.lose({sent_b.front()});
  EXPECT_EQ(next_senders(f, 1, false), (std::vector<StreamId>{b, a}));

  // ...but a newly written stream of higher priority waits in the normal lane.
  const StreamId urgent = f.open();
  ASSERT_TRUE(f.send(urgent).set_priority(5));
  ASSERT_TRUE(f.write(urgent, 1'000));
  EXPECT_EQ(next_senders(f, 1, false), (std::vector<StreamId>{a}));
}

TEST(StreamScheduling, LostRangesGoBeforeNewDataOfEqualPriority) {
  StreamsFixture f;
  const StreamId a = f.open();
  const StreamId b = f.open();
  ASSERT_TRUE(f.write(a, 100));
  const auto sent = f.packet();
  ASSERT_TRUE(f.write(b, 1'000));
  f.lose(sent);
  const auto next = f.packet(1'200, true);
  ASSERT_FALSE(next.empty());
  EXPECT_EQ(next.front().id, a);
  EXPECT_EQ(next.front().offsets, (Range{0, 100}));
}

TEST(StreamScheduling, HigherPrioritiesGoFirst) {
  StreamsFixture f;
  const StreamId data = f.open();
  const StreamId control = f.open();
  ASSERT_TRUE(f.write(data, 5'000));
  ASSERT_TRUE(f.send(control).set_priority(1));
  ASSERT_TRUE(f.write(control, 50));
  EXPECT_EQ(ids_of(f.packet()).front(), control);
}

TEST(StreamScheduling, AResetStreamSendsNoDataAndItsResetCarriesTheBytesWritten) {
  StreamsFixture f;
  const StreamId id = f.open();
  ASSERT_TRUE(f.write(id, 700));
  ASSERT_TRUE(f.send(id).reset(var(9)));
  EXPECT_TRUE(f.packet().empty());
  std::vector<std::uint8_t> buffer;
  ThinRetransmits record;
  EXPECT_EQ(f.state.write_control_frames(buffer, f.pending, record, 1'200).reset_stream, 1u);
  auto frames = frame::Iter::make(platform::Bytes::from_vector(std::move(buffer)));
  auto reset = frames->next();
  ASSERT_TRUE(reset && *reset);
  EXPECT_EQ(*(*reset)->get_if<frame::ResetStream>(), (frame::ResetStream{id, var(9), 700}));
  EXPECT_EQ(record.get()->reset_stream.size(), 1u);
  f.state.reset_acked(id);
  EXPECT_FALSE(f.state.has_send_entry(id));
}

TEST(StreamScheduling, AFrameStartsOnlyWithMoreThanItsBoundLeft) {
  StreamsFixture f;
  const StreamId id = f.open();
  ASSERT_TRUE(f.write(id, 1'000));
  std::vector<std::uint8_t> buffer(1'200 - StreamsState::STREAM_FRAME_SIZE_BOUND);
  EXPECT_TRUE(f.state.write_stream_frames(buffer, 1'200, true).empty());
  buffer.pop_back();
  const auto frames = f.state.write_stream_frames(buffer, 1'200, true);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_LE(buffer.size(), 1'200u);
}

TEST(StreamScheduling, PacketsCarryTheWrittenBytesInOrder) {
  StreamsFixture f;
  const StreamId id = f.open();
  const auto data = counting_bytes(5'000);
  ASSERT_TRUE(f.send(id).write(data));
  ASSERT_TRUE(f.send(id).finish());
  std::vector<std::uint8_t> received;
  bool fin = false;
  while (!fin) {
    std::vector<std::uint8_t> buffer;
    ASSERT_FALSE(f.state.write_stream_frames(buffer, 1'200, true).empty());
    ASSERT_LE(buffer.size(), 1'200u);
    auto frames = frame::Iter::make(platform::Bytes::from_vector(std::move(buffer)));
    while (auto next = frames->next()) {
      ASSERT_TRUE(*next);
      const auto* stream = (*next)->get_if<frame::Stream>();
      ASSERT_NE(stream, nullptr);
      ASSERT_EQ(stream->offset, received.size());
      received.insert(received.end(), stream->data.view().begin(), stream->data.view().end());
      fin = stream->fin;
    }
  }
  EXPECT_EQ(received, data);
}

TEST(StreamScheduling, MaxDataIsCappedAndStaleStreamCreditIsDropped) {
  StreamsFixture f(client_config(10'000'000, VARINT_MAX - 10));
  f.state.return_read_credit(100);  // granted now beyond 2^62 − 1
  const StreamId id = StreamId(Side::Server, Dir::Uni, 0);
  ASSERT_TRUE(f.receive(id, 0, 10, true));  // its final size is known: no more credit
  f.pending.max_data = true;
  f.pending.max_stream_data.insert(id);
  std::vector<std::uint8_t> buffer;
  ThinRetransmits record;
  const auto counts = f.state.write_control_frames(buffer, f.pending, record, 1'200);
  EXPECT_EQ(counts.max_stream_data, 0u);
  auto frames = frame::Iter::make(platform::Bytes::from_vector(std::move(buffer)));
  auto max_data = frames->next();
  ASSERT_TRUE(max_data && *max_data);
  EXPECT_EQ((*max_data)->get_if<frame::MaxData>()->value.into_inner(), VARINT_MAX);
  EXPECT_FALSE(frames->next());
}

// Pops everything, checking the order: larger priority first; at one priority the recovery
// lane first, and within a lane the stream queued earliest (streams queued again with the
// current sequence share it: the larger id first).
void expect_pops_in_order(PendingStreamsQueue& queue, std::size_t count) {
  std::vector<PendingEntry> order;
  while (auto entry = queue.pop()) order.push_back(*entry);
  ASSERT_EQ(order.size(), count);
  for (std::size_t i = 1; i < order.size(); ++i) {
    const auto& a = order[i - 1];
    const auto& b = order[i];
    ASSERT_TRUE(std::tuple(a.priority, a.recovery, a.sequence, a.id) >
                std::tuple(b.priority, b.recovery, b.sequence, b.id))
        << i;
  }
  EXPECT_TRUE(queue.empty());
}

TEST(PendingStreamsQueue, RemovalAndPromotionKeepTheHeapsInOrder) {
  PendingStreamsQueue queue;
  for (std::uint64_t i = 0; i < 20; ++i)
    queue.push_fresh(StreamId(4 * i), static_cast<std::int32_t>(i % 3), false);
  queue.remove(StreamId(4 * 7));
  queue.promote_recovery(StreamId(4 * 9), 0);   // priority 0 kept from its entry
  queue.promote_recovery(StreamId(4 * 30), 1);  // not queued: joins with the given priority
  std::vector<PendingEntry> order;
  while (auto entry = queue.pop()) order.push_back(*entry);
  ASSERT_EQ(order.size(), 20u);
  // Priority 2 first, oldest first; at priority 1 the recovery entry before the normal ones.
  EXPECT_EQ(order[0].id, StreamId(4 * 2));
  for (std::size_t i = 1; i < order.size(); ++i) {
    const auto& a = order[i - 1];
    const auto& b = order[i];
    ASSERT_TRUE(a.priority > b.priority ||
                (a.priority == b.priority &&
                 (a.recovery > b.recovery || (a.recovery == b.recovery && a.sequence > b.sequence))))
        << i;
  }
  EXPECT_TRUE(queue.empty());
}

// A few streams are found by a scan, more through an index built and dropped as the queue
// grows and shrinks: every stream must be found at its place across those changes.
TEST(PendingStreamsQueue, StreamsAreFoundAsTheQueueGrowsAndShrinks) {
  for (std::uint64_t count : {1, 3, 4, 5, 8, 9, 12, 40}) {
    SCOPED_TRACE(count);
    PendingStreamsQueue queue;
    const auto id = [](std::uint64_t i) { return StreamId(4 * i); };
    const auto priority = [](std::uint64_t i) { return static_cast<std::int32_t>(i % 3); };
    for (std::uint64_t i = 0; i < count; ++i) queue.push_fresh(id(i), priority(i), i % 4 == 1);
    for (std::uint64_t i = 0; i < count; ++i) EXPECT_TRUE(queue.contains(id(i))) << i;
    EXPECT_FALSE(queue.contains(id(count)));
    EXPECT_EQ(queue.size(), count);

    // Down to one stream and back, served as a sender serves them: popped and queued again.
    for (std::uint64_t i = 0; i + 1 < count; ++i) ASSERT_TRUE(queue.remove(id(i))) << i;
    EXPECT_FALSE(queue.remove(id(count)));
    for (std::uint64_t i = 0; i + 1 < count; ++i) EXPECT_FALSE(queue.contains(id(i))) << i;
    EXPECT_EQ(queue.size(), 1u);
    for (int round = 0; round < 3; ++round) {
      const auto served = queue.pop();
      ASSERT_TRUE(served);
      EXPECT_EQ(served->id, id(count - 1));
      queue.push_fresh(served->id, served->priority, served->recovery);
    }
    for (std::uint64_t i = 0; i + 1 < count; ++i) queue.push_fresh(id(i), priority(i), false);
    for (std::uint64_t i = 0; i < count; i += 2) queue.promote_recovery(id(i), priority(i));
    for (std::uint64_t i = 1; i < count; i += 3) queue.push_current(id(i), priority(i) + 1, false);
    for (std::uint64_t i = 0; i < count; ++i) EXPECT_TRUE(queue.contains(id(i))) << i;
    EXPECT_EQ(queue.size(), count);
    expect_pops_in_order(queue, count);
    for (std::uint64_t i = 0; i < count; ++i) EXPECT_FALSE(queue.contains(id(i))) << i;
  }
}

}  // namespace
}  // namespace veltra_proto::connection::streams
