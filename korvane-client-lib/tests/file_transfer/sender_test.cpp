// The sending side alone, driven by hand: which chunks it sends, how acknowledgements move
// its window, when it declares a chunk lost, how its retransmission timer backs off and
// when it gives up. Frames go through real send lanes to a network that records them.

#include <gtest/gtest.h>

#include <chrono>

#include "engine_pair.hpp"
#include "file_transfer/outgoing.hpp"
#include "platform/runtime/time.hpp"
#include "relay_lib/file_transfer/codec.hpp"
#include "test_support/co_assert.hpp"

namespace korvane_client_lib::file_transfer::testing {
namespace {

using namespace std::chrono_literals;
namespace runtime = platform::runtime;
using runtime::Runtime;
using runtime::Task;

class RecordingNetwork final : public TransferNetwork {
 public:
  runtime::Task<std::expected<void, NetworkSendError>> send_live_session(std::string, std::string,
                                                                          std::vector<std::uint8_t> payload) override {
    frames.push_back(*wire::decode_transfer_frame(payload));
    payloads.push_back(std::move(payload));  // the decoded views point into it
    co_return std::expected<void, NetworkSendError>();
  }
  std::optional<std::uint64_t> assigned_upload_rate(std::string_view) const override { return std::nullopt; }

  // Indices of the chunks sent, in order.
  std::vector<std::uint32_t> chunks() const {
    std::vector<std::uint32_t> indices;
    for (const auto& frame : frames) {
      if (const auto* chunk = std::get_if<wire::Chunk>(&frame.payload)) indices.push_back(chunk->index);
    }
    return indices;
  }

  std::deque<std::vector<std::uint8_t>> payloads;
  std::vector<wire::TypedTransferFrame> frames;
};

// A Core whose I/O events and chunk reports go to the one transfer under test.
class SenderRig {
 public:
  SenderRig() {
    auto [io, io_receiver] = runtime::mpsc::channel<IoEvent>(IO_EVENT_CAPACITY);
    auto [reports, report_receiver] = runtime::mpsc::channel<ChunkSent>(CHUNK_REPORT_CAPACITY);
    io_ = std::move(io_receiver);
    reports_ = std::move(report_receiver);
    auto identity = std::make_shared<const std::string>(DEVICE);
    core_.emplace(runtime::current(), network_, identity, TransferTimings{}, std::move(io),
                  PeerSendLanes(runtime::current(), network_, identity, std::move(reports)));
    write_file(folder_ / "source", pattern(40 * CHUNK_BYTES));
    auto opened = open_source(folder_ / "source");
    transfer_.emplace(OutgoingTransfer::start(ID, std::string(HOST), OutgoingFile{"source", std::nullopt, 40 * CHUNK_BYTES, std::move(opened->first)}, *core_));
  }

  // Lets the lanes and the reader run, then hands their reports to the transfer.
  Task<Step> settle() {
    Step last;
    for (int round = 0; round < 4; ++round) {
      co_await runtime::sleep(1ms);
      core_->now = runtime::now();
      while (auto event = io_.try_recv()) {
        Step step = transfer_->on_io(*event, *core_);
        if (!step.is(Step::Kind::Continue)) last = step;
      }
      while (auto report = reports_.try_recv()) transfer_->on_chunk_sent(report->index, report->sent_at, *core_);
    }
    co_return last;
  }

  Step receive(wire::TransferPayload payload) {
    core_->now = runtime::now();
    return transfer_->on_message(payload, *core_);
  }
  Step ack(std::uint32_t next, std::vector<std::uint8_t> received_after, std::uint16_t window = 64) {
    bitmaps_.push_back(std::move(received_after));
    return receive(wire::Ack{next, bitmaps_.back(), window});
  }
  Step timer_after(Duration wait) {
    core_->now = runtime::now() + wait;
    return transfer_->on_retransmit_timer(*core_);
  }

  static inline const TransferId ID{std::array<std::uint8_t, 16>{4, 2}};
  OutgoingTransfer& transfer() { return *transfer_; }
  const SendWindow& window() { return *transfer_->window(); }
  RecordingNetwork& network() { return *network_; }

 private:
  TemporaryFolder folder_{"file-transfer-"};
  std::shared_ptr<RecordingNetwork> network_ = std::make_shared<RecordingNetwork>();
  runtime::mpsc::Receiver<IoEvent> io_{nullptr};
  runtime::mpsc::Receiver<ChunkSent> reports_{nullptr};
  std::optional<Core> core_;
  std::optional<OutgoingTransfer> transfer_;
  std::deque<std::vector<std::uint8_t>> bitmaps_;
};

TEST(Sender, LossEvidenceRetransmitsAtOnceAndHalvesTheWindowOncePerWindow) {
  auto runtime = Runtime::current_thread({.virtual_time = true});
  runtime.block_on([]() -> Task<void> {
    SenderRig rig;
    EXPECT_TRUE(rig.receive(wire::Accept{64}).is(Step::Kind::Changed));
    co_await rig.settle();
    // The congestion window starts at 8 chunks.
    EXPECT_EQ(rig.network().chunks(), (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7}));

    // Chunks 1, 2 and 3 acknowledged selectively: chunk 0 has three later chunks acknowledged
    // and is lost. The window halves; with four chunks still outstanding nothing more goes.
    rig.ack(0, {0b0000'0111});
    co_await rig.settle();
    EXPECT_EQ(rig.window().cwnd, 4);
    EXPECT_EQ(rig.network().chunks().size(), 8u);

    // Chunk 4 lost as well, in the same window: no second halving. The holes go first, at
    // once, then new chunks fill the window.
    rig.ack(0, {0b0111'0111});
    co_await rig.settle();
    EXPECT_EQ(rig.window().cwnd, 4);
    const auto sent = rig.network().chunks();
    EXPECT_EQ(std::vector<std::uint32_t>(sent.begin() + 8, sent.end()), (std::vector<std::uint32_t>{0, 4, 8, 9}));

    // More evidence never declares a chunk lost twice: only the timer resends it again.
    rig.ack(0, {0b1111'0111, 0b0000'0011});
    co_await rig.settle();
    EXPECT_EQ(rig.window().find(0)->transmissions, 2u);
    EXPECT_EQ(rig.window().find(4)->transmissions, 2u);

    // An acknowledgement outside base .. next changes nothing.
    const auto before = rig.network().chunks().size();
    rig.ack(1'000, {});
    co_await rig.settle();
    EXPECT_EQ(rig.network().chunks().size(), before);
    EXPECT_EQ(rig.window().base, 0u);
  }());
}

TEST(Sender, TheTimerBacksOffCollapsesTheWindowAndGivesUpAtTheTwelfthTransmission) {
  auto runtime = Runtime::current_thread({.virtual_time = true});
  runtime.block_on([]() -> Task<void> {
    SenderRig rig;
    rig.receive(wire::Accept{64});
    co_await rig.settle();
    CO_ASSERT_EQ(rig.transfer().rto(), 2s);
    Step step = rig.timer_after(2s);
    EXPECT_EQ(rig.window().cwnd, 2);
    EXPECT_EQ(rig.transfer().rto(), 4s);
    co_await rig.settle();
    // Nothing is ever acknowledged: each expiry resends, the time-out doubles up to 20 s.
    const std::vector<Duration> expected_rto = {8s, 16s, 20s, 20s, 20s, 20s, 20s, 20s, 20s};
    for (Duration rto : expected_rto) {
      step = rig.timer_after(rig.transfer().rto());
      co_await rig.settle();
      EXPECT_EQ(rig.transfer().rto(), rto);
      CO_ASSERT_TRUE(!step.is(Step::Kind::End));
    }
    EXPECT_EQ(rig.window().find(0)->transmissions, 11u);
    step = rig.timer_after(rig.transfer().rto());
    EXPECT_EQ(step, Step::fail(20s, stop_reason::TIMED_OUT, ReplyKind::Stop));
    const auto sent = rig.network().chunks();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), 0u), 11);
  }());
}

TEST(Sender, AcknowledgementsSlideTheWindowGrowItAndMeasureTheRoundTrip) {
  auto runtime = Runtime::current_thread({.virtual_time = true});
  runtime.block_on([]() -> Task<void> {
    SenderRig rig;
    rig.receive(wire::Accept{64});
    co_await rig.settle();
    co_await runtime::sleep(100ms);
    EXPECT_EQ(rig.ack(8, {}), Step::progress());
    EXPECT_EQ(rig.window().base, 8u);
    EXPECT_EQ(rig.window().cwnd, 9);  // eight chunks acknowledged: one more chunk of window
    // RFC 6298: the first sample of about 104 ms sets srtt and rttvar; rto = srtt + 4 rttvar,
    // within its 1 s floor.
    EXPECT_EQ(rig.transfer().rto(), 1s);
    EXPECT_EQ(rig.transfer().view().bytes, 8u * CHUNK_BYTES);
    // The receiver's window caps what is in flight.
    co_await rig.settle();
    rig.ack(8, {}, 2);
    co_await rig.settle();
    EXPECT_LE(rig.window().next - rig.window().base, 9u);
  }());
}

struct RateCase {
  std::optional<std::uint64_t> rate;
  std::optional<Duration> srtt;
  std::uint16_t chunks;
};

TEST(Sender, TheRateLimitFollowsTheAssignedUploadRate) {
  for (const RateCase& rate : {RateCase{std::nullopt, 50ms, 64}, RateCase{1, std::nullopt, 2},
                                RateCase{10'000'000, std::nullopt, 41}, RateCase{10'000'000, 300ms, 64},
                                RateCase{1'000'000, 100ms, 7}, RateCase{~0ull, 1s, 64}}) {
    EXPECT_EQ(outgoing::rate_limit(rate.rate, rate.srtt), rate.chunks) << rate.rate.value_or(0);
  }
}

}  // namespace
}  // namespace korvane_client_lib::file_transfer::testing
