// The stream set: stream ids and limits, flow control in both directions, credit
// announcements, events and 0-RTT.

#include <gtest/gtest.h>

#include <random>

#include "streams_fixture.hpp"

namespace veltra_proto::connection::streams {
namespace {

using namespace veltra_proto::connection::streams::testing;
using namespace veltra_proto::connection::spaces;
using namespace veltra_proto::connection::unsent_admission;
using namespace veltra_proto::connection::transmission_observation;
using ReadResult = std::pair<std::size_t, TransmitHint>;

StreamId peer(Dir dir, std::uint64_t index) {
  return StreamId(Side::Server, dir, index);
}

TEST(StreamsState, ReceivedIdsAreCheckedAgainstRolesAndLimits) {
  StreamsFixture f;
  const StreamId ours_bi = f.open(Dir::Bi);
  struct Case {
    StreamId id;
    std::optional<TransportError> error;
  };
  const Case cases[] = {
      {StreamId(Side::Client, Dir::Uni, 0),
       TransportError::STREAM_STATE_ERROR("illegal operation on send-only stream")},
      {StreamId(Side::Client, Dir::Bi, 1),
       TransportError::STREAM_STATE_ERROR("operation on unopened stream")},
      {ours_bi, std::nullopt},
      {peer(Dir::Uni, 3), std::nullopt},
      {peer(Dir::Uni, 4), TransportError::STREAM_LIMIT_ERROR("")},  // the limit is 4
      {peer(Dir::Bi, 4), TransportError::STREAM_LIMIT_ERROR("")},
  };
  for (const Case& c : cases) {
    auto got = f.receive(c.id, 0, 10);
    if (c.error) {
      EXPECT_EQ(got, std::unexpected(*c.error)) << c.id;
    } else {
      EXPECT_TRUE(got) << c.id;
    }
  }
}

TEST(StreamsState, MaxStreamDataIsCheckedAgainstRolesAndLimits) {
  StreamsFixture f;
  struct Case {
    StreamId id;
    std::optional<TransportError> error;
  };
  const Case cases[] = {
      {peer(Dir::Uni, 0), TransportError::STREAM_STATE_ERROR("MAX_STREAM_DATA on recv-only stream")},
      {StreamId(Side::Client, Dir::Bi, 0),
       TransportError::STREAM_STATE_ERROR("MAX_STREAM_DATA on unopened stream")},
      {StreamId(Side::Client, Dir::Uni, 0),
       TransportError::STREAM_STATE_ERROR("MAX_STREAM_DATA on unopened stream")},
      {peer(Dir::Bi, 3), std::nullopt},
      // Beyond the limit we granted: it must not count as opened.
      {peer(Dir::Bi, 4), TransportError::STREAM_LIMIT_ERROR("")},
  };
  for (const Case& c : cases) {
    auto got = f.state.received_max_stream_data(c.id, 1'000);
    if (c.error) {
      EXPECT_EQ(got, std::unexpected(*c.error)) << c.id;
    } else {
      EXPECT_TRUE(got) << c.id;
    }
  }
  EXPECT_EQ(f.state.next_peer_index(Dir::Bi), 4u);
}

TEST(StreamsState, OpeningFollowsThePeersStreamLimit) {
  StreamsFixture f(client_config(), PeerLimits{.bi_streams = 0});
  EXPECT_EQ(f.state.open(Dir::Bi, false), std::nullopt);
  f.state.received_max_streams(Dir::Bi, 1);
  EXPECT_EQ(f.events(), (std::vector<StreamEvent>{StreamEvent::available(Dir::Bi)}));
  EXPECT_EQ(f.state.open(Dir::Bi, false), StreamId(Side::Client, Dir::Bi, 0));
  EXPECT_EQ(f.state.open(Dir::Bi, false), std::nullopt);
  f.state.received_max_streams(Dir::Bi, 1);  // not higher: nothing
  EXPECT_TRUE(f.events().empty());
  EXPECT_EQ(f.state.open(Dir::Uni, true), std::nullopt);  // closed connection
}

TEST(StreamsState, AFrameForAHigherPeerStreamOpensAllBelowIt) {
  StreamsFixture f;
  ASSERT_TRUE(f.receive(peer(Dir::Uni, 3), 0, 5));
  EXPECT_EQ(f.state.next_peer_index(Dir::Uni), 4u);
  EXPECT_EQ(f.events(), (std::vector<StreamEvent>{StreamEvent::opened(Dir::Uni)}));
  for (std::uint64_t i = 0; i < 4; ++i) EXPECT_EQ(f.state.accept(Dir::Uni), peer(Dir::Uni, i));
  EXPECT_EQ(f.state.accept(Dir::Uni), std::nullopt);
  ASSERT_TRUE(f.receive(peer(Dir::Uni, 3), 5, 5));  // known now: Readable
  EXPECT_EQ(f.events(), (std::vector<StreamEvent>{StreamEvent::readable(peer(Dir::Uni, 3))}));
}

TEST(StreamsState, PeerExceedingCreditOrChangingTheFinalSizeIsAConnectionError) {
  struct Case {
    const char* name;
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::size_t, bool>>
        frames;  // stream index, offset, length, fin
    std::optional<TransportError> error;
  };
  // Connection window 1,000; stream window 600.
  const Case cases[] = {
      {"within both windows", {{0, 0, 600, false}, {1, 0, 400, false}}, std::nullopt},
      {"beyond the stream window", {{0, 0, 601, false}}, TransportError::FLOW_CONTROL_ERROR("")},
      {"beyond the connection window",
       {{0, 0, 600, false}, {1, 0, 401, false}},
       TransportError::FLOW_CONTROL_ERROR("")},
      {"a new final size", {{0, 0, 100, true}, {0, 0, 120, true}}, TransportError::FINAL_SIZE_ERROR("")},
      {"data beyond the final size",
       {{0, 0, 100, true}, {0, 100, 1, false}},
       TransportError::FINAL_SIZE_ERROR("")},
  };
  for (const Case& c : cases) {
    StreamsFixture f(client_config(10'000'000, 1'000, 600));
    std::expected<TransmitHint, TransportError> last = false;
    for (const auto& [index, offset, length, fin] : c.frames) {
      last = f.receive(peer(Dir::Uni, index), offset, length, fin);
      if (!last) break;
    }
    if (c.error) {
      EXPECT_EQ(last, std::unexpected(*c.error)) << c.name;
    } else {
      EXPECT_TRUE(last) << c.name;
    }
  }
}

TEST(StreamsState, ReadCreditIsAnnouncedAtOneEighthOfTheWindow) {
  // Connection window 800, stream window 400: MAX_DATA at 100 bytes read, MAX_STREAM_DATA at 50.
  StreamsFixture f(client_config(10'000'000, 800, 400));
  const StreamId id = peer(Dir::Uni, 0);
  ASSERT_TRUE(f.receive(id, 0, 49));
  EXPECT_EQ(f.read_all(id), ReadResult(49, false));
  EXPECT_FALSE(f.pending.max_data);
  EXPECT_TRUE(f.pending.max_stream_data.empty());

  ASSERT_TRUE(f.receive(id, 49, 1));
  EXPECT_EQ(f.read_all(id), ReadResult(1, true));
  EXPECT_TRUE(f.pending.max_stream_data.contains(id));
  EXPECT_FALSE(f.pending.max_data);

  ASSERT_TRUE(f.receive(id, 50, 49));
  EXPECT_EQ(f.read_all(id).first, 49u);
  EXPECT_FALSE(f.pending.max_data);
  ASSERT_TRUE(f.receive(id, 99, 1));
  EXPECT_EQ(f.read_all(id), ReadResult(1, true));
  EXPECT_TRUE(f.pending.max_data);

  // The frames carry the credit current when they are written.
  std::vector<std::uint8_t> buffer;
  ThinRetransmits record;
  const auto counts = f.state.write_control_frames(buffer, f.pending, record, 1'200);
  EXPECT_EQ(counts.max_data, 1u);
  EXPECT_EQ(counts.max_stream_data, 1u);
  EXPECT_EQ(f.state.announced_data(), 900u);
  EXPECT_EQ(f.state.recv_record(id)->announced_stream_data(), 500u);
  ASSERT_TRUE(record.has_value());
  EXPECT_TRUE(record.get()->max_data);
  EXPECT_TRUE(record.get()->max_stream_data.contains(id));

  // Once announced, a reader that reads nothing queues nothing.
  EXPECT_EQ(f.read_all(id), ReadResult(0, false));
  EXPECT_FALSE(f.pending.max_data);
  EXPECT_TRUE(f.pending.max_stream_data.empty());
}

TEST(StreamsState, ResetReturnsCreditForWhatWasNeverRead) {
  struct Case {
    bool stopped_first;
    std::uint64_t expected_granted;
  };
  // 100 bytes arrive and are read, 50 more arrive unread, the reset says 300.
  const Case cases[] = {{false, 800 + 300}, {true, 800 + 300}};
  for (const Case& c : cases) {
    StreamsFixture f(client_config(10'000'000, 800, 400));
    const StreamId id = peer(Dir::Uni, 0);
    ASSERT_TRUE(f.receive(id, 0, 100));
    ASSERT_EQ(f.read_all(id).first, 100u);
    ASSERT_TRUE(f.receive(id, 100, 50));
    if (c.stopped_first) {
      ASSERT_TRUE(f.recv(id).stop(var(1)));
    }
    ASSERT_TRUE(f.state.received_reset({id, var(7), 300}));
    // Credit is returned once for every byte up to the final size, stopped or not.
    EXPECT_EQ(f.state.granted_data(), c.expected_granted) << c.stopped_first;
    EXPECT_EQ(f.state.data_received(), 300u);
  }
}

TEST(StreamsState, ResetIsReportedToTheReaderAndFreesTheStream) {
  StreamsFixture f;
  const StreamId id = peer(Dir::Uni, 0);
  ASSERT_TRUE(f.receive(id, 0, 100));
  ASSERT_TRUE(f.state.received_reset({id, var(7), 100}));
  ASSERT_TRUE(f.state.received_reset({id, var(7), 100}));  // repeated: accepted, no change
  auto chunks = f.recv(id).read(true);
  ASSERT_TRUE(chunks);
  EXPECT_EQ(chunks->next(SIZE_MAX), std::unexpected(StreamReadError::reset(var(7))));
  EXPECT_EQ(chunks->next(SIZE_MAX), std::unexpected(StreamReadError::reset(var(7))));
  chunks->finalize();
  EXPECT_FALSE(f.state.has_recv_entry(id));
  // The freed peer stream made room for the next one.
  EXPECT_EQ(f.state.peer_stream_limit(Dir::Uni), 5u);
  EXPECT_TRUE(f.state.has_recv_entry(peer(Dir::Uni, 4)));
}

TEST(StreamsState, FinishedPeerStreamsAreRecycledAndCountCreditIsAnnounced) {
  // 16 concurrent peer streams: MAX_STREAMS once more than 2 were freed since announcing.
  StreamsFixture f(client_config(10'000'000, 800'000, 80'000, 16));
  for (std::uint64_t i = 0; i < 3; ++i) {
    const StreamId id = peer(Dir::Uni, i);
    ASSERT_TRUE(f.receive(id, 0, 10, true));
    f.pending = Retransmits{};
    f.read_all(id);
    EXPECT_FALSE(f.state.has_recv_entry(id));
    EXPECT_EQ(f.pending.max_stream_id[static_cast<int>(Dir::Uni)], i == 2) << i;
  }
  EXPECT_EQ(f.state.peer_stream_limit(Dir::Uni), 19u);
  // One receive record served the three streams in turn and waits for the next one.
  EXPECT_EQ(f.state.receive_records(), 1u);
  EXPECT_EQ(f.state.spare_receive_records(), 1u);
  std::vector<std::uint8_t> buffer;
  ThinRetransmits record;
  EXPECT_EQ(f.state.write_control_frames(buffer, f.pending, record, 1'200).max_streams[1], 1u);
  EXPECT_EQ(f.state.announced_peer_limit(Dir::Uni), 19u);
  auto frames = frame::Iter::make(platform::Bytes::from_vector(std::move(buffer)));
  ASSERT_TRUE(frames);
  auto first = frames->next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(*(*first)->get_if<frame::MaxStreams>(), (frame::MaxStreams{Dir::Uni, 19}));
}

TEST(StreamsState, StoppedStreamsCountCreditAndAreFreedByTheirFin) {
  StreamsFixture f(client_config(10'000'000, 800, 400));
  const StreamId id = peer(Dir::Uni, 0);
  ASSERT_TRUE(f.receive(id, 0, 40));
  f.pending.max_stream_data.insert(id);
  ASSERT_TRUE(f.recv(id).stop(var(3)));
  EXPECT_FALSE(f.pending.max_stream_data.contains(id));
  ASSERT_EQ(f.pending.stop_sending.size(), 1u);
  EXPECT_EQ(f.recv(id).stop(var(3)), std::unexpected(ClosedStream{}));
  EXPECT_EQ(f.recv(id).read(true).error(), StreamReadableError::ClosedStream);
  EXPECT_EQ(f.state.granted_data(), 840u);
  // Data after the stop is credited at once; 100 bytes of credit make MAX_DATA due.
  EXPECT_EQ(f.receive(id, 40, 60), TransmitHint{true});
  EXPECT_EQ(f.state.granted_data(), 900u);
  EXPECT_TRUE(f.state.has_recv_entry(id));
  EXPECT_TRUE(f.receive(id, 100, 5, true));
  EXPECT_FALSE(f.state.has_recv_entry(id));
}

TEST(StreamsState, AFailedOrderedReadLeavesTheStreamIntact) {
  StreamsFixture f;
  const StreamId id = peer(Dir::Uni, 0);
  ASSERT_TRUE(f.receive(id, 0, 10));
  ASSERT_TRUE(f.receive(id, 20, 10));
  EXPECT_EQ(f.read_all(id, false).first, 20u);
  EXPECT_EQ(f.recv(id).read(true).error(), StreamReadableError::IllegalOrderedRead);
  ASSERT_TRUE(f.state.has_recv_entry(id));
  ASSERT_TRUE(f.receive(id, 10, 20, true));
  EXPECT_EQ(f.read_all(id, false).first, 10u);
  EXPECT_FALSE(f.state.has_recv_entry(id));
  EXPECT_EQ(f.state.granted_data(), 800'000u + 30);
}

TEST(StreamsState, StopSendingIsReportedOnceWithTheFirstCode) {
  StreamsFixture f;
  const StreamId id = f.open();
  ASSERT_TRUE(f.write(id, 10));
  f.state.received_stop_sending(id, var(5));
  f.state.received_stop_sending(id, var(6));
  EXPECT_EQ(f.events(), (std::vector<StreamEvent>{StreamEvent::stopped(id, var(5))}));
  EXPECT_EQ(f.send(id).stopped().value(), std::optional<VarInt>(var(5)));
  EXPECT_EQ(f.write(id, 1), std::unexpected(StreamWriteError::stopped(var(5))));
  EXPECT_EQ(f.send(id).finish(), std::unexpected(StreamFinishError::stopped(var(5))));
}

TEST(StreamsState, WritableEventsGoToTheLastBlockedWriterFirst) {
  StreamsFixture f(client_config(), PeerLimits{.max_data = 100});
  const StreamId a = f.open();
  const StreamId b = f.open();
  ASSERT_TRUE(f.write(a, 100));
  EXPECT_EQ(f.write(a, 1), std::unexpected(StreamWriteError::blocked()));
  EXPECT_EQ(f.write(b, 1), std::unexpected(StreamWriteError::blocked()));
  EXPECT_TRUE(f.events(true).empty());  // no credit yet
  f.state.received_max_data(var(200));
  EXPECT_EQ(f.events(true), (std::vector<StreamEvent>{StreamEvent::writable(b), StreamEvent::writable(a)}));
}

TEST(StreamsState, OwnStreamCreditBlocksWithoutJoiningTheBlockedList) {
  StreamsFixture f(client_config(), PeerLimits{.stream_data = 10});
  const StreamId id = f.open();
  EXPECT_EQ(f.write(id, 20), (WriteOutcome{10, 0}));
  EXPECT_EQ(f.write(id, 1), std::unexpected(StreamWriteError::blocked()));
  EXPECT_FALSE(f.state.blocked().contains(id));
  ASSERT_TRUE(f.state.received_max_stream_data(id, 30));
  EXPECT_EQ(f.events(), (std::vector<StreamEvent>{StreamEvent::writable(id)}));
}

TEST(StreamsState, ResetLowersUnacknowledgedBytesByTheStreamsOwn) {
  StreamsFixture f;
  const StreamId a = f.open();
  const StreamId b = f.open();
  ASSERT_TRUE(f.write(a, 3'000));
  ASSERT_TRUE(f.write(b, 500));
  const auto first = f.packet(1'200);   // a: [0, ~1190)
  const auto second = f.packet(1'200);  // b's 500 bytes and more of a
  f.ack(second);
  const std::uint64_t a_acked_out_of_order = second.size() > 1 ? second[1].offsets.length() : 0;
  ASSERT_GT(a_acked_out_of_order, 0u);
  EXPECT_EQ(f.state.unacknowledged_bytes(), 3'000u - a_acked_out_of_order);
  ASSERT_TRUE(f.send(a).reset(var(1)));
  EXPECT_EQ(f.state.unacknowledged_bytes(), 0u);
  EXPECT_EQ(f.send(a).reset(var(1)), std::unexpected(ClosedStream{}));
  (void)first;
}

// Whatever the sequence of writes, acknowledgements, losses, resets and credit, the sender
// never exceeds the peer's connection credit or its own send window.
TEST(StreamsState, WritesNeverExceedEitherWindow) {
  for (std::uint64_t seed = 1; seed <= 30; ++seed) {
    std::mt19937_64 rng(seed);
    const std::uint64_t send_window = 2'000 + rng() % 20'000;
    StreamsFixture f(client_config(send_window),
                     PeerLimits{.max_data = 1'000 + rng() % 20'000, .stream_data = 50'000});
    std::vector<StreamId> streams;
    for (int i = 0; i < 4; ++i) streams.push_back(f.open());
    std::vector<std::vector<frame::StreamMeta>> in_flight;
    for (int step = 0; step < 400; ++step) {
      const StreamId id = streams[rng() % streams.size()];
      switch (rng() % 6) {
        case 0:
        case 1: {
          const std::uint64_t limit = f.state.write_limit();
          auto wrote = f.write(id, rng() % 5'000);
          if (wrote) {
            ASSERT_LE(wrote->bytes, limit);
          }
          break;
        }
        case 2: in_flight.push_back(f.packet(1'200, rng() % 2 == 0)); break;
        case 3:
          if (!in_flight.empty()) {
            const std::size_t i = rng() % in_flight.size();
            (rng() % 4 == 0 ? f.lose(in_flight[i]) : f.ack(in_flight[i]));
            in_flight.erase(in_flight.begin() + static_cast<std::ptrdiff_t>(i));
          }
          break;
        case 4: f.state.received_max_data(var(f.state.max_data() + rng() % 3'000)); break;
        case 5:
          if (rng() % 10 == 0) (void)f.send(id).reset(var(0));
          break;
      }
      ASSERT_LE(f.state.data_sent(), f.state.max_data()) << "seed " << seed;
      ASSERT_LE(f.state.unacknowledged_bytes(), send_window) << "seed " << seed;
    }
  }
}

TEST(StreamsState, RejectedZeroRttForgetsLocalStreams) {
  StreamsFixture f;
  const StreamId uni = f.open(Dir::Uni);
  const StreamId bi = f.open(Dir::Bi);
  ASSERT_TRUE(f.write(uni, 100));
  ASSERT_TRUE(f.write(bi, 100));
  f.state.zero_rtt_rejected();
  EXPECT_EQ(f.state.data_sent(), 0u);
  EXPECT_EQ(f.state.send_streams(), 0u);
  EXPECT_EQ(f.state.unacknowledged_bytes(), 0u);
  EXPECT_FALSE(f.state.has_send_entry(bi));
  EXPECT_FALSE(f.state.has_recv_entry(bi));
  EXPECT_TRUE(f.state.pending_streams().empty());
  EXPECT_EQ(f.open(Dir::Uni), uni);
}

TEST(StreamsState, RetryRewindsEveryLocalStreamIntoTheRecoveryLane) {
  StreamsFixture f;
  const StreamId id = f.open();
  ASSERT_TRUE(f.write(id, 100));
  ASSERT_TRUE(f.send(id).finish());
  const auto sent = f.packet();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(sent[0].fin);
  EXPECT_TRUE(f.state.pending_streams().empty());
  f.state.retransmit_all_for_0rtt();
  ASSERT_TRUE(f.state.pending_streams().contains(id));
  const auto again = f.packet();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].offsets, (Range{0, 100}));
  EXPECT_TRUE(again[0].fin);
}

TEST(StreamsState, FinishedStreamsAreFreedOnceEverythingIsAcknowledged) {
  StreamsFixture f;
  const StreamId id = f.open();
  ASSERT_TRUE(f.write(id, 2'000));
  ASSERT_TRUE(f.send(id).finish());
  const auto first = f.packet();
  const auto second = f.packet();
  ASSERT_TRUE(second.back().fin);
  f.ack(second);
  EXPECT_TRUE(f.events().empty());
  f.ack(first);
  EXPECT_EQ(f.events(), (std::vector<StreamEvent>{StreamEvent::finished(id)}));
  EXPECT_FALSE(f.state.has_send_entry(id));
  EXPECT_EQ(f.state.send_streams(), 0u);
  EXPECT_EQ(f.state.unacknowledged_bytes(), 0u);
}

}  // namespace
}  // namespace veltra_proto::connection::streams
