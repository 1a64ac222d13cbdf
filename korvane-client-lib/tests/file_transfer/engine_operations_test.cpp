// The engine's handle and its memory of ended transfers: what each operation refuses, how
// long an ended transfer stays listed, and how terminal frames are repeated and answered.

#include <gtest/gtest.h>

#include <chrono>

#include "engine_pair.hpp"
#include "platform/runtime/time.hpp"
#include "relay_lib/file_transfer/codec.hpp"
#include "test_support/co_assert.hpp"

namespace korvane_client_lib::file_transfer::testing {
namespace {

using namespace std::chrono_literals;
using platform::runtime::Runtime;
using platform::runtime::Task;
using Kind = TransferError::Kind;

// Checks what the engine's operations refuse and how long it remembers transfers that have ended.
// Requests go through the engines' handles, while the frames built by offer_frame are put straight
// on the link in the device's name, which lets a test repeat an offer under an id of its choice. A
// FrameLog on the link then shows what was answered and when. Virtual time lets the tests wait out
// tombstones and retransmissions and compare instants exactly.
std::vector<std::uint8_t> offer_frame(const TransferId& id) {
  wire::Offer offer;
  offer.name = "injected.bin";
  offer.size = 10;
  offer.chunk_count = 1;
  flatbuffers::FlatBufferBuilder builder;
  return wire::encode_transfer_frame(builder, wire::TypedTransferFrame{id, offer}).value();
}

// Call it only on an outcome that failed, since reading error() from a successful one is
// undefined.
Kind kind_of(const std::expected<void, TransferError>& outcome) { return outcome.error().kind; }

TEST(EngineOperations, RequestsAreCheckedAgainstTheViewsAndTheLimits) {
  auto runtime = Runtime::current_thread({.virtual_time = true});
  runtime.block_on([]() -> Task<void> {
    EnginePair pair(impaired(10ms, 1'000'000));
    // The operations are called through const references, so a request changes the engine's state
    // without a mutable handle.
    const auto& device = *pair.device.engine;
    const auto& host = *pair.host.engine;
    const TransferId unknown(std::array<std::uint8_t, 16>{9});
    write_file(pair.folder / "small", pattern(10));

    // Each request has one thing wrong with it, so the kind returned points at a single check: an
    // unknown peer, a folder in place of a file, a missing file, and names that are empty, hold a
    // control character or are 256 characters long.
    EXPECT_EQ(device.send_file("stranger", pair.folder / "small", "a").error().kind, Kind::UnknownPeer);
    EXPECT_EQ(device.send_file(HOST, pair.folder.path(), "a").error().kind, Kind::NotSeekable);
    EXPECT_EQ(device.send_file(HOST, pair.folder / "missing", "a").error(), (TransferError{Kind::Io, ENOENT}));
    EXPECT_EQ(device.send_file(HOST, pair.folder / "small", "").error().kind, Kind::InvalidName);
    EXPECT_EQ(device.send_file(HOST, pair.folder / "small", "tab\there").error().kind, Kind::InvalidName);
    EXPECT_EQ(device.send_file(HOST, pair.folder / "small", std::string(256, 'n')).error().kind, Kind::InvalidName);
    EXPECT_EQ(kind_of(device.cancel(HOST, unknown)), Kind::UnknownTransfer);
    EXPECT_EQ(kind_of(host.commit_result(DEVICE, unknown, true)), Kind::UnknownTransfer);

    // Four outgoing transfers per peer; the fifth finds the peer busy.
    std::vector<TransferId> sent;
    // The loop never suspends, so no transfer can end in between and free a place before the fifth
    // request is made.
    for (int i = 0; i < 4; ++i) sent.push_back(device.send_file(HOST, pair.folder / "small", "s" + std::to_string(i)).value());
    EXPECT_EQ(device.send_file(HOST, pair.folder / "small", "fifth").error().kind, Kind::PeerBusy);
    // A transfer's id belongs to its peer only.
    EXPECT_EQ(kind_of(device.cancel("stranger", sent[0])), Kind::UnknownTransfer);

    CO_ASSERT_TRUE(co_await pair.accept(sent[0], "s0"));
    CO_ASSERT_TRUE(co_await eventually(pair.host, [&] { return !pair.host.observer->verified_ids().empty(); }));
    // Once the file is verified the host owes an answer through commit_result, and cancel is no
    // longer a way out.
    EXPECT_EQ(kind_of(host.cancel(DEVICE, sent[0])), Kind::InvalidState);  // waiting for its commit
    EXPECT_EQ(kind_of(host.accept_offer(DEVICE, sent[0], pair.folder / "again")), Kind::InvalidState);
    EXPECT_EQ(kind_of(host.commit_result(DEVICE, sent[1], true)), Kind::InvalidState);  // undecided
    CO_ASSERT_TRUE(host.commit_result(DEVICE, sent[0], true).has_value());
    CO_ASSERT_TRUE(co_await ended(pair.host, sent[0]));
    // The ended transfer is still remembered, so the answer is InvalidState and not
    // UnknownTransfer.
    EXPECT_EQ(kind_of(host.cancel(DEVICE, sent[0])), Kind::InvalidState);  // ended

    co_await pair.shutdown();
    // Every listed transfer has ended; a request whose checks pass finds the engine stopped.
    for (const auto& view : pair.device.engine->transfers()) EXPECT_FALSE(view.active());
    // The state check comes before the check for a stopped engine: this transfer has ended, so
    // cancel reports InvalidState, while the valid send_file below gets as far as Stopped.
    EXPECT_EQ(kind_of(pair.device.engine->cancel(HOST, sent[1])), Kind::InvalidState);
    EXPECT_EQ(pair.device.engine->send_file(HOST, pair.folder / "small", "late").error().kind, Kind::Stopped);
  }());
}

TEST(EngineOperations, AnEndedTransferIsListedUntilItsTombstoneExpires) {
  auto runtime = Runtime::current_thread({.virtual_time = true});
  runtime.block_on([]() -> Task<void> {
    EnginePair pair(impaired(10ms));
    const TransferId id = pair.offer(pattern(10));
    CO_ASSERT_TRUE(co_await eventually(pair.host, [&] { return !pair.host.observer->offers().empty(); }));
    CO_ASSERT_TRUE(pair.host.engine->decline_offer(DEVICE, id, *TransferStop::from_value(6)).has_value());
    CO_ASSERT_TRUE(co_await ended(pair.device, id));
    // Taken when the device saw the end, which is slightly after the host recorded it. The 100ms
    // subtracted below allow for that delay, because the tombstone's life runs from the host's own
    // end.
    const Instant ended_at = platform::runtime::now();
    const std::size_t changes = pair.host.observer->changes();
    CO_ASSERT_TRUE(co_await eventually(pair.host, [&] { return pair.host.engine->transfers().empty(); }));
    EXPECT_GE(platform::runtime::now() - ended_at, TransferTimings{}.tombstone_ttl - 100ms);
    // Dropping an expired entry changes the list, so the observer must be told even though no
    // frame arrived.
    EXPECT_GT(pair.host.observer->changes(), changes);
    co_await pair.shutdown();
  }());
}

TEST(EngineOperations, ARefusedOfferSentAgainGetsTheSameAnswerUntilItsTombstoneExpires) {
  auto runtime = Runtime::current_thread({.virtual_time = true});
  runtime.block_on([]() -> Task<void> {
    EnginePair pair(impaired(10ms));
    FrameLog log(*pair.link);
    // The device's engine never made this offer. The same id is used for all three sends, because
    // it is the id that the host's memory goes by.
    const TransferId id(std::array<std::uint8_t, 16>{1, 2, 3});
    pair.host.engine->set_accepting(false);
    (void)co_await pair.link->send_live_session(std::string(DEVICE), std::string(HOST), offer_frame(id));
    CO_ASSERT_TRUE(co_await log.wait_for(HOST, REFUSE, 1));

    // The host would now take a new offer, so a second refusal with 4 shows that the answer comes
    // from the tombstone and not from a fresh decision.
    pair.host.engine->set_accepting(true);
    (void)co_await pair.link->send_live_session(std::string(DEVICE), std::string(HOST), offer_frame(id));
    CO_ASSERT_TRUE(co_await log.wait_for(HOST, REFUSE, 2));
    for (const auto& frame : log.frames()) {
      if (frame.from == HOST) {
        EXPECT_EQ(frame.reason, 4);
      }
    }
    EXPECT_TRUE(pair.host.observer->offers().empty());

    // Sleeping for the whole lifetime after the second answer is enough for the tombstone to
    // expire. The same id then counts as a new offer and reaches the owner.
    co_await platform::runtime::sleep(TransferTimings{}.tombstone_ttl);
    (void)co_await pair.link->send_live_session(std::string(DEVICE), std::string(HOST), offer_frame(id));
    CO_ASSERT_TRUE(co_await log.wait_for(HOST, OFFER_RECEIVED, 1));
    EXPECT_EQ(pair.host.observer->offers().size(), 1u);
    co_await pair.shutdown();
  }());
}

TEST(EngineOperations, ACancelledSenderRepeatsItsStopTwiceAndAStoppedEngineSendsOneStop) {
  auto runtime = Runtime::current_thread({.virtual_time = true});
  runtime.block_on([]() -> Task<void> {
    EnginePair pair(impaired(10ms, 1'000'000));
    FrameLog log(*pair.link);
    // Counts the stops the device sent for one transfer and checks the reason of each on the way,
    // so a repeat with a different reason fails too.
    const auto stops_of = [&](const TransferId& id, std::uint8_t reason) {
      std::size_t stops = 0;
      for (const auto& frame : log.frames()) {
        if (frame.from == DEVICE && frame.kind == STOP && frame.id == id) {
          ++stops;
          EXPECT_EQ(frame.reason, reason);
        }
      }
      return stops;
    };
    // Acknowledged and undecided, so nothing else flows that could draw an extra answer.
    const TransferId cancelled = pair.offer(pattern(10), "cancelled");
    CO_ASSERT_TRUE(co_await eventually(pair.device, [&] {
      return pair.device.view(cancelled)->phase == Phase::AwaitingDecision;
    }));
    CO_ASSERT_TRUE(pair.device.engine->cancel(HOST, cancelled).has_value());
    const Instant cancelled_at = platform::runtime::now();
    CO_ASSERT_TRUE(co_await ended(pair.host, cancelled));
    expect_final(pair.host, cancelled, Phase::Failed, 0);
    // Far longer than the repeats need, so a fourth stop would have had time to appear.
    co_await platform::runtime::sleep(5min);
    EXPECT_EQ(stops_of(cancelled, 0), 3u);
    // Repeated one retransmission time-out apart (the initial 2 s: no round trip was measured).
    std::vector<Instant> sent_at;
    for (const auto& frame : log.frames()) {
      if (frame.id == cancelled && frame.kind == STOP) sent_at.push_back(frame.at);
    }
    // The size is asserted before the entries are indexed. The gaps are then compared exactly, for
    // example 2 s between the first and the second stop.
    CO_ASSERT_EQ(sent_at.size(), 3u);
    EXPECT_LT(sent_at[0] - cancelled_at, 1ms);
    EXPECT_EQ(sent_at[1] - sent_at[0], 2s);
    EXPECT_EQ(sent_at[2] - sent_at[1], 2s);

    // Large enough to be still running after four chunks, so the shutdown meets an active transfer
    // that it has to stop.
    const TransferId stopped = pair.offer(pattern(200 * CHUNK_BYTES), "stopped");
    CO_ASSERT_TRUE(co_await pair.accept(stopped, "stopped"));
    CO_ASSERT_TRUE(co_await log.wait_for(DEVICE, CHUNK, 4));
    co_await std::move(*pair.device.engine).shutdown(*TransferStop::from_value(8));
    co_await platform::runtime::sleep(5min);
    // Shutdown sends the stop once and leaves nothing running that could repeat it, unlike the
    // cancel above, which gave one stop and two repeats.
    EXPECT_EQ(stops_of(stopped, 8), 1u);
    co_await pair.shutdown();
  }());
}

}  // namespace
}  // namespace korvane_client_lib::file_transfer::testing
