// Streams that end leave nothing behind: a connection that opens and ends many short
// streams, in every order the two ends may finish in, keeps the same tables, receive
// records and buffered pieces as after the first few.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "streams_fixture.hpp"

namespace veltra_proto::connection::streams {
namespace {

using namespace veltra_proto::connection::streams::testing;

// What the stream set keeps between streams.
struct Held {
  std::size_t send_entries = 0;
  std::size_t recv_entries = 0;
  std::size_t receive_records = 0;
  std::size_t piece_capacity = 0;
  std::uint64_t send_streams = 0;
  bool pending_streams = false;
  bool blocked = false;
  friend bool operator==(const Held&, const Held&) = default;
};

std::ostream& operator<<(std::ostream& out, const Held& held) {
  return out << "{send " << held.send_entries << ", recv " << held.recv_entries << ", records "
             << held.receive_records << ", piece capacity " << held.piece_capacity << ", send streams "
             << held.send_streams << ", pending " << held.pending_streams << ", blocked " << held.blocked << "}";
}

// One stream of a pattern at a time on a client's stream set, the way the application and
// the connection around it would drive it: the peer's streams take the next index in turn.
struct Lifecycle : StreamsFixture {
  // Room for many peer streams at once, though they come one after another.
  Lifecycle() : StreamsFixture(client_config(10'000'000, 800'000, 80'000, 64)) {}

  Held held() const {
    return {state.send_entries(),   state.recv_entries(),     state.receive_records(), state.piece_capacity(),
            state.send_streams(),   state.has_pending_streams(), !state.blocked().empty()};
  }

  StreamId next_peer(Dir dir) { return StreamId(Side::Server, dir, peer_next[static_cast<int>(dir)]++); }

  // Our stream, with the peer's limit raised as a peer reading along would.
  StreamId open_local(Dir dir) {
    state.received_max_streams(dir, state.next(dir) + 1);
    return open(dir);
  }

  // Everything owed goes out in packets the peer acknowledges; events are taken.
  void settle() {
    for (Dir dir : {Dir::Bi, Dir::Uni}) {
      while (state.accept(dir)) {
      }
    }
    for (int i = 0; i < 100 && state.has_pending_streams(); ++i) ack(packet());
    std::vector<std::uint8_t> buffer;
    spaces::ThinRetransmits record;
    state.write_control_frames(buffer, pending, record, 100'000);
    for (const auto& [id, code] : record.ensure().reset_stream) state.reset_acked(id);
    pending = spaces::Retransmits{};
    events();
  }

  // Reads what is there; with to_end, until the end of the stream is seen.
  void read(StreamId id, bool ordered = true) {
    auto chunks = recv(id).read(ordered);
    ASSERT_TRUE(chunks);
    while (auto next = chunks->next(SIZE_MAX)) {
      if (!*next) break;
    }
    chunks->finalize();
  }

  void write_and_finish(StreamId id) {
    ASSERT_TRUE(write(id, 300));
    ASSERT_TRUE(send(id).finish());
  }

  std::array<std::uint64_t, 2> peer_next{};
};

using Pattern = std::function<void(Lifecycle&)>;

struct Case {
  std::string name;
  Pattern run;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

const Case CASES[] = {
    {"PeerUniReadToTheEnd",
     [](Lifecycle& f) {
       const StreamId id = f.next_peer(Dir::Uni);
       ASSERT_TRUE(f.receive(id, 0, 200, true));
       f.read(id);
     }},
    {"PeerUniUnorderedReadToTheEnd",
     [](Lifecycle& f) {
       const StreamId id = f.next_peer(Dir::Uni);
       ASSERT_TRUE(f.receive(id, 100, 100, true));
       ASSERT_TRUE(f.receive(id, 0, 100));
       f.read(id, false);
     }},
    {"PeerUniInManyPiecesReadToTheEnd",
     [](Lifecycle& f) {
       const StreamId id = f.next_peer(Dir::Uni);
       for (std::uint64_t piece = 100; piece-- > 0;) ASSERT_TRUE(f.receive(id, piece * 10, 10, piece == 99));
       f.read(id);
     }},
    {"PeerUniReadThenFinThenRead",
     [](Lifecycle& f) {
       const StreamId id = f.next_peer(Dir::Uni);
       ASSERT_TRUE(f.receive(id, 0, 200));
       f.read(id);
       ASSERT_TRUE(f.receive(id, 200, 0, true));
       f.read(id);
     }},
    {"PeerUniFinBeforeTheDataBefore",
     [](Lifecycle& f) {
       const StreamId id = f.next_peer(Dir::Uni);
       ASSERT_TRUE(f.receive(id, 100, 100, true));
       ASSERT_TRUE(f.receive(id, 0, 100));
       f.read(id);
     }},
    {"PeerUniAllReadButEndUnseenThenDropped",
     [](Lifecycle& f) {
       const StreamId id = f.next_peer(Dir::Uni);
       ASSERT_TRUE(f.receive(id, 0, 200, true));
       auto chunks = f.recv(id).read(true);
       ASSERT_TRUE(chunks);
       ASSERT_TRUE(chunks->next(SIZE_MAX));
       chunks->finalize();
       ASSERT_TRUE(f.recv(id).stop(var(0)));
     }},
    {"PeerUniDroppedUnreadAfterFin",
     [](Lifecycle& f) {
       const StreamId id = f.next_peer(Dir::Uni);
       ASSERT_TRUE(f.receive(id, 0, 200, true));
       ASSERT_TRUE(f.recv(id).stop(var(0)));
     }},
    {"PeerUniDroppedThenFin",
     [](Lifecycle& f) {
       const StreamId id = f.next_peer(Dir::Uni);
       ASSERT_TRUE(f.receive(id, 0, 200));
       ASSERT_TRUE(f.recv(id).stop(var(0)));
       ASSERT_TRUE(f.receive(id, 200, 100, true));
     }},
    {"PeerUniDroppedThenReset",
     [](Lifecycle& f) {
       const StreamId id = f.next_peer(Dir::Uni);
       ASSERT_TRUE(f.receive(id, 0, 200));
       ASSERT_TRUE(f.recv(id).stop(var(0)));
       ASSERT_TRUE(f.state.received_reset({id, var(0), 300}));
     }},
    {"PeerUniDroppedThenFinAndReset",
     [](Lifecycle& f) {
       const StreamId id = f.next_peer(Dir::Uni);
       ASSERT_TRUE(f.receive(id, 0, 200));
       ASSERT_TRUE(f.recv(id).stop(var(0)));
       ASSERT_TRUE(f.receive(id, 200, 100, true));
       ASSERT_TRUE(f.state.received_reset({id, var(0), 300}));
     }},
    {"PeerUniResetThenRead",
     [](Lifecycle& f) {
       const StreamId id = f.next_peer(Dir::Uni);
       ASSERT_TRUE(f.receive(id, 0, 200));
       ASSERT_TRUE(f.state.received_reset({id, var(5), 300}));
       f.read(id);
     }},
    {"PeerUniResetThenDropped",
     [](Lifecycle& f) {
       const StreamId id = f.next_peer(Dir::Uni);
       ASSERT_TRUE(f.receive(id, 0, 200, true));
       ASSERT_TRUE(f.state.received_reset({id, var(5), 200}));
       ASSERT_TRUE(f.recv(id).stop(var(0)));
     }},
    {"PeerUniResetOnly",
     [](Lifecycle& f) {
       const StreamId id = f.next_peer(Dir::Uni);
       ASSERT_TRUE(f.state.received_reset({id, var(5), 0}));
       f.read(id);
     }},
    {"LocalUniFinishedAndAcknowledged",
     [](Lifecycle& f) {
       const StreamId id = f.open_local(Dir::Uni);
       f.write_and_finish(id);
     }},
    {"LocalUniReset",
     [](Lifecycle& f) {
       const StreamId id = f.open_local(Dir::Uni);
       ASSERT_TRUE(f.write(id, 300));
       ASSERT_TRUE(f.send(id).reset(var(0)));
     }},
    {"LocalUniStoppedThenReset",
     [](Lifecycle& f) {
       const StreamId id = f.open_local(Dir::Uni);
       ASSERT_TRUE(f.write(id, 300));
       f.packet();
       f.state.received_stop_sending(id, var(9));
       ASSERT_TRUE(f.send(id).reset(var(9)));
     }},
    {"LocalUniStoppedAfterFinish",
     [](Lifecycle& f) {
       const StreamId id = f.open_local(Dir::Uni);
       f.write_and_finish(id);
       const auto sent = f.packet();
       f.state.received_stop_sending(id, var(9));
       f.ack(sent);
     }},
    {"LocalBiAnsweredAndRead",
     [](Lifecycle& f) {
       const StreamId id = f.open_local(Dir::Bi);
       f.write_and_finish(id);
       f.settle();
       ASSERT_TRUE(f.receive(id, 0, 200, true));
       f.read(id);
     }},
    {"LocalBiAnsweredBeforeOurFinish",
     [](Lifecycle& f) {
       const StreamId id = f.open_local(Dir::Bi);
       ASSERT_TRUE(f.receive(id, 0, 200, true));
       f.read(id);
       f.write_and_finish(id);
     }},
    {"LocalBiEmptyAnswer",
     [](Lifecycle& f) {
       const StreamId id = f.open_local(Dir::Bi);
       f.write_and_finish(id);
       ASSERT_TRUE(f.receive(id, 0, 0, true));
       f.read(id);
     }},
    {"LocalBiReceiveHalfDroppedThenReset",
     [](Lifecycle& f) {
       const StreamId id = f.open_local(Dir::Bi);
       f.write_and_finish(id);
       ASSERT_TRUE(f.recv(id).stop(var(0)));
       ASSERT_TRUE(f.state.received_reset({id, var(0), 0}));
     }},
    {"LocalBiReceiveHalfDroppedThenEmptyFin",
     [](Lifecycle& f) {
       const StreamId id = f.open_local(Dir::Bi);
       f.write_and_finish(id);
       ASSERT_TRUE(f.recv(id).stop(var(0)));
       ASSERT_TRUE(f.receive(id, 0, 0, true));
     }},
    {"PeerBiEchoed",
     [](Lifecycle& f) {
       const StreamId id = f.next_peer(Dir::Bi);
       ASSERT_TRUE(f.receive(id, 0, 200, true));
       f.read(id);
       f.write_and_finish(id);
     }},
    {"PeerBiAnsweredBeforeRead",
     [](Lifecycle& f) {
       const StreamId id = f.next_peer(Dir::Bi);
       ASSERT_TRUE(f.receive(id, 0, 200));
       f.write_and_finish(id);
       f.settle();
       ASSERT_TRUE(f.receive(id, 200, 0, true));
       f.read(id);
     }},
    {"PeerBiBothHalvesDropped",
     [](Lifecycle& f) {
       const StreamId id = f.next_peer(Dir::Bi);
       ASSERT_TRUE(f.receive(id, 0, 200));
       ASSERT_TRUE(f.recv(id).stop(var(0)));
       ASSERT_TRUE(f.send(id).finish());
       f.settle();
       ASSERT_TRUE(f.state.received_reset({id, var(0), 200}));
     }},
};

class StreamLifecycle : public ::testing::TestWithParam<Case> {};

TEST_P(StreamLifecycle, EndedStreamsLeaveNothingBehind) {
  Lifecycle f;
  constexpr int WARM_UP = 8;
  constexpr int STREAMS = 500;
  for (int i = 0; i < WARM_UP; ++i) {
    GetParam().run(f);
    f.settle();
  }
  const Held before = f.held();
  for (int i = 0; i < STREAMS; ++i) {
    GetParam().run(f);
    f.settle();
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(f.held(), before);
  // What the spare records keep for their next streams is small.
  EXPECT_LE(f.state.piece_capacity(), f.state.receive_records() * Assembler::MAX_KEPT_PIECE_CAPACITY);
}

INSTANTIATE_TEST_SUITE_P(Patterns, StreamLifecycle, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace veltra_proto::connection::streams
