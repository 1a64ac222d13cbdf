// Pacing-based write admission: writes take at most the pacing quantum of never-sent
// bytes, blocked writers are woken oldest first, one at a time, and the balance always
// equals the never-sent bytes of the streams.

#include <gtest/gtest.h>

#include <random>

#include "streams_fixture.hpp"

namespace veltra_proto::connection::streams {
namespace {

using namespace veltra_proto::connection::streams::testing;
using namespace veltra_proto::connection::spaces;
using namespace veltra_proto::connection::unsent_admission;
using namespace veltra_proto::connection::transmission_observation;
using namespace std::chrono_literals;

constexpr std::uint64_t QUANTUM = 12'000;

// Admission is switched on in the constructor, before a test can write, because enabling is
// refused once stream data has been accepted.
struct AdmissionFixture : StreamsFixture {
  AdmissionFixture() { EXPECT_TRUE(state.enable_admission(QUANTUM, false)); }
  const UnsentAdmissionStats& stats() const { return state.admission()->stats(); }
  // A missing balance turns into the largest 64-bit value, so it fails a comparison instead of
  // passing for an empty balance of 0.
  std::uint64_t balance() const { return stats().never_first_packetized_stream_bytes.value_or(~0ull); }
  // A packet carrying exactly n new bytes of one stream at offset 0.
  std::vector<frame::StreamMeta> packet_of_first(std::size_t n) { return packet(n + 2); }
};

TEST(WriteAdmission, WritesTakeTheAllowanceAndBlockedWritersWaitForPacingCredit) {
  AdmissionFixture f;
  const StreamId id = f.open();
  // The first write asks for 100,000 bytes and gets the whole quantum, which leaves an allowance
  // of 0 for the next one.
  EXPECT_EQ(f.write(id, 100'000), (WriteOutcome{12'000, 0}));
  EXPECT_EQ(f.stats().pacing_budget_limited_writes, 1u);
  EXPECT_EQ(f.balance(), 12'000u);
  EXPECT_EQ(f.stats().peak_never_first_packetized_stream_bytes, 12'000u);

  EXPECT_EQ(f.write(id, 100'000), std::unexpected(StreamWriteError::blocked()));
  EXPECT_EQ(f.stats().pacing_budget_limited_writes, 2u);
  // The partly accepted write counted as limited but not as blocked. The refused one counts as
  // both, hence 2 and 1.
  EXPECT_EQ(f.stats().pacing_budget_blocked_writes, 1u);
  EXPECT_TRUE(f.state.blocked().pacing_limited(id));
  // No wake is pending while the allowance is 0, even though a writer is already waiting.
  EXPECT_FALSE(f.state.admission_wake_pending());
  EXPECT_EQ(f.state.poll_admission_writer(), std::nullopt);

  // 1,200 new bytes leave: that much allowance, and the writer is woken once.
  ASSERT_EQ(f.packet_of_first(1'200).at(0).offsets, (Range{0, 1'200}));
  EXPECT_EQ(f.balance(), 10'800u);
  EXPECT_EQ(f.stats().first_packetized_stream_bytes, 1'200u);
  EXPECT_EQ(f.state.admission()->allowance(), 1'200u);
  EXPECT_TRUE(f.state.admission_wake_pending());
  EXPECT_EQ(f.state.poll_admission_writer(), id);
  EXPECT_EQ(f.state.poll_admission_writer(), std::nullopt);
  EXPECT_EQ(f.stats().blocked_writer_index_pops, 1u);
  EXPECT_EQ(f.stats().indexed_writable_events, 1u);
  // Handed off, not forgotten: its pacing mark still counts until it writes.
  EXPECT_EQ(f.state.blocked().pacing_limited_entries(), 1u);
  // Being polled unlinks the writer from the wake order but keeps its entry, so the two counts
  // differ until it writes.
  EXPECT_EQ(f.state.blocked().pacing_limited_linked(), 0u);
  // This write is cut short too, yet accepting 1,200 bytes is enough to clear the stream's entry.
  EXPECT_EQ(f.write(id, 100'000), (WriteOutcome{1'200, 0}));
  EXPECT_EQ(f.state.blocked().entries(), 0u);
}

TEST(WriteAdmission, ResentBytesLeaveTheBalanceAlone) {
  AdmissionFixture f;
  const StreamId id = f.open();
  ASSERT_TRUE(f.write(id, 3'000));
  const auto first = f.packet_of_first(1'000);
  ASSERT_EQ(f.balance(), 2'000u);
  f.lose(first);
  const auto resent = f.packet(1'010);  // room for the resend alone
  ASSERT_EQ(resent.size(), 1u);
  // The lost range 0 to 1,000 goes out again. Those bytes left the balance on their first send, so
  // it stays at 2,000 and the first-send counter stays at 1,000.
  EXPECT_EQ(resent.front().offsets, (Range{0, 1'000}));
  EXPECT_EQ(f.balance(), 2'000u);
  EXPECT_EQ(f.stats().first_packetized_stream_bytes, 1'000u);
}

TEST(WriteAdmission, ResetAndCloseDiscardWhatWasNeverSent) {
  AdmissionFixture f;
  const StreamId id = f.open();
  ASSERT_TRUE(f.write(id, 5'000));
  f.packet_of_first(2'000);
  ASSERT_TRUE(f.send(id).reset(var(1)));
  // Of 5,000 bytes written, 2,000 were sent, so the reset discards 3,000 and returns the balance
  // to 0.
  EXPECT_EQ(f.stats().discarded_never_packetized_stream_bytes, 3'000u);
  EXPECT_EQ(f.balance(), 0u);

  const StreamId other = f.open();
  ASSERT_TRUE(f.write(other, 7'000));
  // With 7,000 bytes already held, 5,000 of the quantum are left, so this write is cut to that and
  // the next writer is refused.
  ASSERT_EQ(f.write(other, 7'000), (WriteOutcome{5'000, 0}));
  const StreamId waiting = f.open();
  ASSERT_FALSE(f.write(waiting, 1));
  f.state.close_admission();
  // Closing adds the 12,000 unsent bytes of the second stream to the 3,000 discarded by the reset.
  // It also empties the blocked list.
  EXPECT_EQ(f.stats().discarded_never_packetized_stream_bytes, 15'000u);
  EXPECT_EQ(f.balance(), 0u);
  EXPECT_EQ(f.state.blocked().entries(), 0u);
  EXPECT_TRUE(f.state.admission()->closed());
  // The streams still hold unsent data when this packet is built. Subtracting it from a balance
  // already at 0 would be an underflow.
  f.packet();  // the balance stays frozen
  EXPECT_EQ(f.balance(), 0u);
}

// The second argument says whether the connection is closed, and that refuses activation even with
// no data written. Enabling twice succeeds, while a single accepted byte is enough to make a first
// activation fail.
TEST(WriteAdmission, EnablingIsOnlyPossibleBeforeAnyStreamData) {
  StreamsFixture f;
  EXPECT_EQ(f.state.enable_admission(QUANTUM, true),
            std::unexpected(PacingStreamAdmissionError::ConnectionClosed));
  EXPECT_TRUE(f.state.enable_admission(QUANTUM, false));
  EXPECT_TRUE(f.state.enable_admission(QUANTUM, false));

  StreamsFixture late;
  ASSERT_TRUE(late.write(late.open(), 1));
  EXPECT_EQ(late.state.enable_admission(QUANTUM, false),
            std::unexpected(PacingStreamAdmissionError::StreamDataAlreadyAccepted));
  EXPECT_FALSE(late.state.admission_enabled());
  EXPECT_EQ(to_string(PacingStreamAdmissionError::ConnectionClosed), "connection is closed");
  EXPECT_EQ(to_string(PacingStreamAdmissionError::StreamDataAlreadyAccepted),
            "stream data was accepted before pacing admission activation");
  // Without admission there are no statistics to report, so the result is empty rather than a set
  // of zeros.
  EXPECT_EQ(late.state.unsent_admission_stats(QUANTUM), std::nullopt);
}

TEST(WriteAdmission, QuantumFollowsThePacersCapacityRules) {
  const Instant now(std::chrono::seconds(100));
  const Pacer pacer(20ms, 120'000, 1'200, now);
  EXPECT_EQ(pacing_quantum(congestion::PacingDecision::rate(1'000'000), 120'000, 20ms, 1'200, pacer),
            10'000u);
  // The window gives 120,000 bytes per 20 ms, or 6,000 per ms, so 12,000 is two milliseconds'
  // worth. Halving the interval to 10 ms, as the next case does, doubles the quantum to 24,000.
  EXPECT_EQ(pacing_quantum(congestion::PacingDecision::window(), 120'000, 20ms, 1'200, pacer), 12'000u);
  // A fast-window decision with its own interval uses it instead of the RTT.
  EXPECT_EQ(pacing_quantum(congestion::PacingDecision::window_fast(10ms), 120'000, 20ms, 1'200, pacer),
            24'000u);
}

TEST(WriteAdmission, BlockedWritersAreReleasedOldestFirstOneAtATime) {
  AdmissionFixture f;
  const StreamId first = f.open();
  // Using up the whole quantum first makes each of the ten later writes fail and join the wait in
  // opening order.
  ASSERT_TRUE(f.write(first, QUANTUM));
  std::vector<StreamId> waiting;
  for (int i = 0; i < 10; ++i) {
    waiting.push_back(f.open());
    ASSERT_FALSE(f.write(waiting.back(), 1'000));
  }
  std::vector<StreamId> woken;
  for (int round = 0; round < 10; ++round) {
    f.packet(1'000);  // some allowance comes back
    // Exactly one writer per allowance: the woken one takes it all.
    const auto id = f.state.poll_admission_writer();
    ASSERT_TRUE(id);
    woken.push_back(*id);
    // The request is larger than the packet that freed the allowance, so the write is partial but
    // succeeds and uses up everything. That is why the next poll finds no one to wake.
    ASSERT_TRUE(f.write(*id, 2'000));
    EXPECT_EQ(f.state.poll_admission_writer(), std::nullopt);
  }
  EXPECT_EQ(woken, waiting);
}

TEST(WriteAdmission, WritersThatCannotWriteAreDroppedWhenTheirTurnComes) {
  AdmissionFixture f;
  const StreamId busy = f.open();
  ASSERT_TRUE(f.write(busy, QUANTUM));
  const StreamId stopped = f.open();
  const StreamId ready = f.open();
  ASSERT_FALSE(f.write(stopped, 10));
  ASSERT_FALSE(f.write(ready, 10));
  f.state.received_stop_sending(stopped, var(1));  // leaves the list at once
  // Sending frees at most 500 bytes. The stopped stream was refused first, yet the turn passes to
  // the one behind it.
  f.packet(500);
  EXPECT_EQ(f.state.poll_admission_writer(), ready);
}

TEST(WriteAdmission, PacedWritesLeaveTheBlockedListAsTheyBeginOrAreAbandoned) {
  AdmissionFixture f;
  const StreamId busy = f.open();
  ASSERT_TRUE(f.write(busy, QUANTUM));
  const StreamId paced = f.open();
  ASSERT_FALSE(f.write(paced, 10));  // waits for pacing budget
  // Preparing a paced write keeps an entry that waits for pacing budget, so the stream holds its
  // place until the write goes ahead or is cancelled. Cancelling removes the entry and also clears
  // the stream's waiting flag.
  f.state.prepare_paced_write(paced);
  EXPECT_TRUE(f.state.blocked().contains(paced));
  f.state.cancel_paced_write(paced);
  EXPECT_FALSE(f.state.blocked().contains(paced));
  EXPECT_FALSE(f.state.send_record(paced)->waiting_on_connection());

  // Admission is off in this fixture, so the 10-byte connection limit is what refuses the second
  // write. An entry of that kind is removed as soon as the paced write is prepared.
  StreamsFixture credit(client_config(), PeerLimits{.max_data = 10});
  const StreamId id = credit.open();
  ASSERT_TRUE(credit.write(id, 10));
  ASSERT_FALSE(credit.write(id, 1));  // waits for connection credit
  credit.state.prepare_paced_write(id);
  EXPECT_FALSE(credit.state.blocked().contains(id));
}

// The balance is always the sum over streams of what was written and never sent.
TEST(WriteAdmission, BalanceEqualsTheNeverSentBytesOfAllStreams) {
  // Fixed seeds make a failing run repeatable, and the seed and step printed with the failure show
  // where it diverged.
  for (std::uint64_t seed = 1; seed <= 25; ++seed) {
    std::mt19937_64 rng(seed);
    AdmissionFixture f;
    std::vector<StreamId> streams;
    for (int i = 0; i < 5; ++i) streams.push_back(f.open(i % 2 == 0 ? Dir::Uni : Dir::Bi));
    std::vector<std::vector<frame::StreamMeta>> in_flight;
    for (int step = 0; step < 500; ++step) {
      const StreamId id = streams[rng() % streams.size()];
      switch (rng() % 7) {
        case 0:
        // Results are ignored because a write may rightly fail, for instance on a stream that an
        // earlier step finished or reset, or when no allowance is left.
        case 1: (void)f.write(id, rng() % 6'000); break;
        case 2: in_flight.push_back(f.packet(200 + rng() % 1'400, rng() % 2 == 0)); break;
        case 3:
          if (!in_flight.empty()) {
            const std::size_t i = rng() % in_flight.size();
            (rng() % 3 == 0 ? f.lose(in_flight[i]) : f.ack(in_flight[i]));
            // A packet is removed once it is lost or acknowledged, so no packet gets both
            // outcomes.
            in_flight.erase(in_flight.begin() + static_cast<std::ptrdiff_t>(i));
          }
          break;
        case 4:
          // Resets and finishes take effect in one of eight draws, which keeps streams writable
          // for longer.
          if (rng() % 8 == 0) (void)f.send(id).reset(var(0));
          break;
        case 5:
          if (rng() % 8 == 0) (void)f.send(id).finish();
          break;
        case 6:
          while (auto woken = f.state.poll_admission_writer()) (void)f.write(*woken, rng() % 3'000);
          break;
      }
      std::uint64_t never_sent = 0;
      for (StreamId s : streams) {
        const Send* send = f.state.send_record(s);
        // A reset stream is skipped because its unsent bytes were already discarded from the
        // balance, and a stream without a send record has nothing to add.
        if (send != nullptr && send->state() != SendStreamState::ResetSent)
          never_sent += send->pending().never_sent();
      }
      ASSERT_EQ(f.stats().never_first_packetized_stream_bytes, never_sent)
          << "seed " << seed << " step " << step;
      // Unsent bytes of all streams together stay within one quantum, since a write gets no more
      // than the remaining allowance.
      ASSERT_LE(never_sent, QUANTUM);
    }
  }
}

TEST(UnsentAdmission, AccountingFaultsAndSaturatingCounters) {
  constexpr std::uint64_t MAX = UINT64_MAX;
  UnsentAdmission overflow(QUANTUM);
  overflow.on_write_accepted(MAX, MAX, MAX);
  // The balance already stands at the 64-bit maximum, so one more byte cannot be added. The fault
  // then forces the allowance to 0.
  overflow.on_write_accepted(1, 0, MAX);
  EXPECT_EQ(overflow.fault(), UnsentAdmissionAccountingFault::Overflow);
  EXPECT_FALSE(overflow.accounting_valid());
  EXPECT_EQ(overflow.allowance(), 0u);
  EXPECT_EQ(overflow.fault_error(),
            TransportError::INTERNAL_ERROR("never-first-packetized stream accounting overflow"));
  overflow.on_first_packetized(1);  // the first fault stays
  EXPECT_EQ(overflow.fault(), UnsentAdmissionAccountingFault::Overflow);

  UnsentAdmission underflow(QUANTUM);
  underflow.on_write_accepted(10, QUANTUM, MAX);
  // Discarding 11 bytes when 10 were accepted would take the balance below zero.
  underflow.on_discarded(11);
  EXPECT_EQ(underflow.fault_error(),
            TransportError::INTERNAL_ERROR("never-first-packetized stream accounting underflow"));

  UnsentAdmission counters(QUANTUM);
  counters.on_write_accepted(MAX - 1, MAX, MAX);
  // Pairing each accepted write with an equal send brings the balance back to 0, so only the
  // running total nears its limit. It stands at the maximum minus 1, and the next 5 bytes make it
  // stop at the maximum and set the overflow flag.
  counters.on_first_packetized(MAX - 1);
  EXPECT_FALSE(counters.stats().counter_overflowed);
  counters.on_write_accepted(5, MAX, MAX);
  counters.on_first_packetized(5);
  EXPECT_EQ(counters.stats().first_packetized_stream_bytes, MAX);
  EXPECT_TRUE(counters.stats().counter_overflowed);
  counters.on_write_accepted(1, MAX, MAX);
  counters.on_first_packetized(1);
  EXPECT_TRUE(counters.stats().counter_overflowed);  // sticky
  // A saturated statistic is not an accounting fault, because the balance itself remained exact.
  EXPECT_FALSE(counters.fault());
}

}  // namespace
}  // namespace veltra_proto::connection::streams
