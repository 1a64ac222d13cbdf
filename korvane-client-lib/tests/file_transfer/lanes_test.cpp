// Per-peer send lanes against a network that can be held shut: what order frames leave
// in, what the limits refuse, what a released or forgotten transfer leaves behind, and
// how a lane retires and how the engine's stop drains it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "file_transfer/lanes.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/time.hpp"
#include "test_support/co_assert.hpp"

namespace korvane_client_lib::file_transfer {
namespace {

using namespace std::chrono_literals;
namespace runtime = platform::runtime;
using runtime::Runtime;
using runtime::Task;

// Sends wait for a permit while the network is held; each frame is recorded as its bytes.
class GatedNetwork final : public TransferNetwork {
 public:
  explicit GatedNetwork(bool held) {
    if (!held) open();
  }
  runtime::Task<std::expected<void, NetworkSendError>> send_live_session(std::string, std::string,
                                                                          std::vector<std::uint8_t> payload) override {
    auto permit = co_await gate_.acquire();
    if (permit) permit->forget();
    sent.push_back(std::move(payload));
    co_return std::expected<void, NetworkSendError>();
  }
  std::optional<std::uint64_t> assigned_upload_rate(std::string_view) const override { return std::nullopt; }

  void let_through(std::size_t frames) { gate_.add_permits(frames); }
  void open() { gate_.add_permits(1'000'000); }

  std::vector<std::vector<std::uint8_t>> sent;

 private:
  runtime::Semaphore gate_{0};
};

const TransferId FIRST(std::array<std::uint8_t, 16>{1});
const TransferId SECOND(std::array<std::uint8_t, 16>{2});
const std::string PEER = "peer";

std::vector<std::uint8_t> frame(std::uint8_t tag, std::uint8_t number = 0) { return {tag, number}; }

struct Lanes {
  explicit Lanes(bool held) : network(std::make_shared<GatedNetwork>(held)) {
    auto [reports, receiver] = runtime::mpsc::channel<ChunkSent>(CHUNK_REPORT_CAPACITY);
    chunk_reports = std::move(receiver);
    lanes.emplace(runtime::current(), network, std::make_shared<const std::string>("own"), std::move(reports));
  }
  std::size_t reports() {
    std::size_t count = 0;
    while (chunk_reports.try_recv()) ++count;
    return count;
  }

  std::shared_ptr<GatedNetwork> network;
  runtime::mpsc::Receiver<ChunkSent> chunk_reports{nullptr};
  std::optional<PeerSendLanes> lanes;
};

constexpr std::uint8_t CONTROL = 'c';
constexpr std::uint8_t UNSOLICITED = 'u';
constexpr std::uint8_t CHUNK_A = 'a';
constexpr std::uint8_t CHUNK_B = 'b';

TEST(SendLanes, ControlFramesGoFirstReplaceTheirKindAndTransfersTakeTurns) {
  auto runtime = Runtime::current_thread({.virtual_time = true});
  runtime.block_on([]() -> Task<void> {
    Lanes rig(true);
    PeerSendLanes& lanes = *rig.lanes;
    lanes.acquire(PEER);
    lanes.acquire(PEER);
    for (std::uint8_t i = 0; i < 50; ++i) {
      CO_ASSERT_TRUE(lanes.try_push_chunk(PEER, FIRST, i, frame(CHUNK_A, i)));
      CO_ASSERT_TRUE(lanes.try_push_chunk(PEER, SECOND, i, frame(CHUNK_B, i)));
    }
    co_await runtime::sleep(1ms);  // the lane takes the first chunk and waits in its send
    CO_ASSERT_TRUE(lanes.push_control(PEER, FIRST, ControlKind::Ack, ControlOrigin::Transfer, frame(CONTROL, 1)));
    CO_ASSERT_TRUE(lanes.push_control(PEER, SECOND, ControlKind::Ack, ControlOrigin::Transfer, frame(CONTROL, 2)));
    CO_ASSERT_TRUE(lanes.push_control(PEER, FIRST, ControlKind::Ack, ControlOrigin::Transfer, frame(CONTROL, 3)));
    rig.network->open();
    co_await runtime::sleep(1ms);
    const auto& sent = rig.network->sent;
    CO_ASSERT_EQ(sent.size(), 102u);
    // The chunk already taken, then the control frames (the newer Ack in the older's place),
    // then the two transfers in turn.
    EXPECT_EQ(sent[0], frame(CHUNK_A, 0));
    EXPECT_EQ(sent[1], frame(CONTROL, 3));
    EXPECT_EQ(sent[2], frame(CONTROL, 2));
    EXPECT_EQ(sent[3], frame(CHUNK_B, 0));
    EXPECT_EQ(sent[4], frame(CHUNK_A, 1));
    EXPECT_EQ(sent[5], frame(CHUNK_B, 1));
    EXPECT_EQ(rig.reports(), 100u);
  }());
}

TEST(SendLanes, QueuesRefuseAtTheirLimits) {
  auto runtime = Runtime::current_thread({.virtual_time = true});
  runtime.block_on([]() -> Task<void> {
    Lanes rig(true);
    PeerSendLanes& lanes = *rig.lanes;
    lanes.acquire(PEER);
    CO_ASSERT_TRUE(lanes.try_push_chunk(PEER, FIRST, 999, frame(CHUNK_A)));
    co_await runtime::sleep(1ms);  // taken by the lane, which now waits to send it
    for (std::uint32_t i = 0; i < 128; ++i) CO_ASSERT_TRUE(lanes.try_push_chunk(PEER, FIRST, i, frame(CHUNK_A)));
    EXPECT_FALSE(lanes.try_push_chunk(PEER, SECOND, 0, frame(CHUNK_B)));
    for (std::uint8_t i = 0; i < 32; ++i) {
      const TransferId id(std::array<std::uint8_t, 16>{7, i});
      CO_ASSERT_TRUE(lanes.push_control(PEER, id, ControlKind::Refuse, ControlOrigin::Unsolicited, frame(UNSOLICITED)));
    }
    const TransferId one_more(std::array<std::uint8_t, 16>{8});
    EXPECT_FALSE(lanes.push_control(PEER, one_more, ControlKind::Refuse, ControlOrigin::Unsolicited, frame(UNSOLICITED)));
    for (std::uint8_t i = 0; i < 96; ++i) {
      const TransferId id(std::array<std::uint8_t, 16>{9, i});
      CO_ASSERT_TRUE(lanes.push_control(PEER, id, ControlKind::Stop, ControlOrigin::Transfer, frame(CONTROL)));
    }
    EXPECT_FALSE(lanes.push_control(PEER, one_more, ControlKind::Stop, ControlOrigin::Transfer, frame(CONTROL)));
    EXPECT_EQ(lanes.lane(PEER)->state.dropped_controls, 2u);
    // Once a chunk leaves the queue (after the control frames, which go first), the next is
    // accepted.
    rig.network->let_through(1 + 128);
    co_await runtime::sleep(1ms);
    EXPECT_TRUE(lanes.try_push_chunk(PEER, SECOND, 0, frame(CHUNK_B)));
    EXPECT_FALSE(lanes.try_push_chunk(PEER, SECOND, 1, frame(CHUNK_B)));
  }());
}

TEST(SendLanes, ReleaseKeepsTheTerminalFrameAndForgetKeepsNothing) {
  auto runtime = Runtime::current_thread({.virtual_time = true});
  runtime.block_on([]() -> Task<void> {
    Lanes rig(true);
    PeerSendLanes& lanes = *rig.lanes;
    lanes.acquire(PEER);
    lanes.acquire(PEER);
    lanes.acquire(PEER);
    CO_ASSERT_TRUE(lanes.push_control(PEER, SECOND, ControlKind::Offer, ControlOrigin::Transfer, frame('w')));
    co_await runtime::sleep(1ms);  // taken by the lane
    const std::vector<std::pair<ControlKind, std::uint8_t>> queued = {
        {ControlKind::Offer, 'O'},  {ControlKind::OfferReceived, 'R'}, {ControlKind::Accept, 'A'},
        {ControlKind::Ack, 'K'},    {ControlKind::Finish, 'F'},        {ControlKind::Stop, 'S'}};
    for (const TransferId& id : {FIRST, SECOND}) {
      for (auto [kind, tag] : queued) lanes.push_control(PEER, id, kind, ControlOrigin::Transfer, frame(tag, id.bytes()[0]));
      lanes.try_push_chunk(PEER, id, 0, frame(CHUNK_A, id.bytes()[0]));
    }
    const TransferId third(std::array<std::uint8_t, 16>{3});
    lanes.push_control(PEER, third, ControlKind::Verdict, ControlOrigin::Transfer, frame('V', 3));
    lanes.release(PEER, FIRST, true);    // stopped: only its Stop goes
    lanes.release(PEER, SECOND, false);  // completed: its last Ack goes too
    lanes.forget_transfer(PEER, third);  // nothing of it goes
    rig.network->open();
    co_await runtime::sleep(1ms);
    EXPECT_EQ(rig.network->sent,
              (std::vector<std::vector<std::uint8_t>>{frame('w'), frame('S', 1), frame('K', 2), frame('S', 2)}));

    // The last hold released and nothing queued: the lane retires; a new hold starts a new one.
    const auto retired = lanes.lane(PEER);
    lanes.release(PEER, third, true);
    co_await runtime::sleep(1ms);
    EXPECT_TRUE(retired->state.retired);
    lanes.acquire(PEER);
    EXPECT_NE(lanes.lane(PEER), retired);
    EXPECT_FALSE(lanes.lane(PEER)->state.retired);
  }());
}

TEST(SendLanes, StoppingSendsTheControlFramesDiscardsTheChunksAndEndsEveryLane) {
  auto runtime = Runtime::current_thread({.virtual_time = true});
  runtime.block_on([]() -> Task<void> {
    Lanes rig(true);
    PeerSendLanes& lanes = *rig.lanes;
    for (const std::string peer : {"one", "two"}) {
      lanes.acquire(peer);
      lanes.try_push_chunk(peer, FIRST, 0, frame(CHUNK_A, 0));
      co_await runtime::sleep(1ms);
      lanes.try_push_chunk(peer, FIRST, 1, frame(CHUNK_A, 1));
      lanes.push_control(peer, FIRST, ControlKind::Stop, ControlOrigin::Transfer, frame(CONTROL));
    }
    rig.network->open();
    co_await lanes.close();
    // Each lane: the chunk it was sending, then its Stop; the queued chunk is dropped.
    auto sent = rig.network->sent;
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, (std::vector<std::vector<std::uint8_t>>{frame(CHUNK_A, 0), frame(CHUNK_A, 0), frame(CONTROL), frame(CONTROL)}));
    EXPECT_EQ(lanes.lane("one"), nullptr);
  }());
}

}  // namespace
}  // namespace korvane_client_lib::file_transfer
