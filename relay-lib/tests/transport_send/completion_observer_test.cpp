// The completion observer on real loopback QUIC: which offers it samples, what it reports
// when its connection is replaced, the summary's clock rules, and retransmission counts
// that move when the client's datagrams are really lost.

#include "relay_lib/transport/completion_observer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "../transport/eventually.hpp"
#include "captured_events.hpp"
#include "platform/runtime/time.hpp"
#include "relay_lib/transport/batched_uni_sender/direct.hpp"
#include "sink_relay.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/private_network.hpp"
#include "transport/completion_observer/transmission.hpp"

namespace relay_lib::transport::completion_observer {
namespace {

using namespace std::chrono_literals;
using platform::runtime::Runtime;
using platform::runtime::Task;
using send_testing::SinkOptions;
namespace direct = batched_uni_sender::direct;

// The three messages are matched as whole strings, so they must stay identical to the texts the
// observer logs.
constexpr std::string_view TRANSPORT_EVENT = "QUIC cumulative admission and transport observation";
constexpr std::string_view SUMMARY_EVENT =
    "QUIC sampled transmission summary; busy-biased subset, recovery counts since registration, refusal timestamps "
    "are observations";
constexpr std::string_view ACK_EVENT = "QUIC sampled transport acknowledgement summary";

// Throws when the field is missing or holds another alternative, so a renamed or retyped field
// fails the test instead of reading as zero. Flags such as final_partial are bools and are read
// with std::get<bool> directly.
std::uint64_t number(const send_testing::CapturedEvents::Captured& event, const std::string& name) {
  return std::get<std::uint64_t>(event.fields.at(name));
}

// Until `completed` observations have ended.
Task<void> settle(const CompletionObserver& observer, std::uint64_t completed) {
  // Polls, because an observation ends in a task of its own some time after the offer. The count
  // is cumulative over the observer's life, so callers pass a total and not an increment.
  const bool ended = co_await test_waits::eventually([&] { return observer.counters().completed() >= completed; });
  EXPECT_TRUE(ended) << completed << " observations never ended";
}

// Follows one observer through a sample that is acknowledged, an offer it has to skip, and a
// sample cut off by its own release, then checks that the final export adds up all of them.
TEST(CompletionObserver, SamplesOneStreamAtATimeAndReportsWhenReleased) {
  TEST_NEEDS_PRIVATE_NETWORK();
  // Declared before the runtime, so it is destroyed after it: tasks that log while the runtime
  // shuts down still find the writer in place.
  send_testing::CapturedEvents events("warn,relay_lib::transport::completion_observer=info");
  auto runtime = Runtime::current_thread({.virtual_time = true});
  send_testing::run_with_sink(runtime, {}, [&events](send_testing::SinkRelay& sink) -> Task<void> {
    metrics::RelayMetrics metrics;
    // Held by pointer so that the test can release it while the connection and the metrics live
    // on.
    auto observer = std::make_unique<CompletionObserver>(metrics);
    const std::vector<std::uint8_t> bytes(2'000, 1);

    // Two finished streams offered back to back: the first is sampled, the second finds
    // the observation busy.
    for (int i = 0; i < 2; ++i) {
      auto stream = co_await sink.connection.open_uni();
      CO_ASSERT_TRUE(stream.has_value());
      CO_ASSERT_TRUE((co_await stream->write_all(bytes)).has_value());
      CO_ASSERT_TRUE(stream->finish().has_value());
      // Nothing waits for the first observation to end before the second offer, which is what
      // makes the second one find it busy.
      observer->offer(sink.connection, std::move(*stream), bytes.size(), platform::runtime::now(), false);
    }
    auto counters = observer->counters();
    // Both streams count as eligible, but only the first is sampled: 1 sampled + 1 skipped = 2,
    // and the sampled bytes are 2,000 rather than 4,000.
    EXPECT_EQ(counters.eligible_finished_streams, 2u);
    EXPECT_EQ(counters.sampled, 1u);
    EXPECT_EQ(counters.skipped_busy, 1u);
    EXPECT_EQ(counters.sampled_encoded_bytes, 2'000u);
    co_await settle(*observer, 1);
    EXPECT_EQ(observer->counters().acknowledged, 1u);

    // A stream offered and not yet acknowledged when the observer is released ends as
    // owner_cancelled, with a final export.
    auto pending = co_await sink.connection.open_uni();
    CO_ASSERT_TRUE(pending.has_value());
    auto pending_finished = pending->finish();
    CO_ASSERT_TRUE(pending_finished.has_value());
    // No co_await stands between this offer and the release below, so on the single thread the
    // observation gets no turn to end as acknowledged first.
    observer->offer(sink.connection, std::move(*pending), 0, platform::runtime::now(), false);
    observer.reset();
    // The final export is written after the release, once the observation task has had a turn; the
    // sleep gives it one.
    co_await platform::runtime::sleep(10ms);
    auto ack = events.last(ACK_EVENT);
    CO_ASSERT_TRUE(ack.has_value());
    // Totals cover the observer's whole life: the first stream and the pending one make 2 samples,
    // 1 acknowledged and 1 cancelled. The skipped stream is in neither.
    EXPECT_EQ(number(*ack, "sampled"), 2u);
    EXPECT_EQ(number(*ack, "acknowledged"), 1u);
    EXPECT_EQ(number(*ack, "owner_cancelled_censored"), 1u);
    auto transport = events.last(TRANSPORT_EVENT);
    CO_ASSERT_TRUE(transport.has_value());
    // Set because the release, not the regular interval, caused this export.
    EXPECT_TRUE(std::get<bool>(transport->fields.at("final_partial")));
    EXPECT_EQ(number(*transport, "stable_connection_id"), sink.connection.stable_id());
    auto summary = events.last(SUMMARY_EVENT);
    CO_ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(number(*summary, "registered"), 2u);
  });
}

// Covers two ways an offer leads to no sample: metrics that are switched off, where not even the
// eligible count moves, and a connection that has already closed, where the offer is counted as
// skipped.
TEST(CompletionObserver, OffersAfterTheConnectionClosedAreSkippedAndDisabledMetricsRecordNothing) {
  TEST_NEEDS_PRIVATE_NETWORK();
  auto runtime = Runtime::current_thread({.virtual_time = true});
  send_testing::run_with_sink(runtime, {}, [](send_testing::SinkRelay& sink) -> Task<void> {
    metrics::RelayMetrics disabled(platform::system_clock(), false);
    CompletionObserver idle(disabled);
    metrics::RelayMetrics metrics;
    CompletionObserver observer(metrics);
    const std::vector<std::uint8_t> bytes(10, 1);
    // This first send also starts an observation on the connection, which is what later notices
    // the close.
    auto first = co_await direct::send_direct_until(sink.connection, observer, bytes, std::nullopt);
    CO_ASSERT_TRUE(first.has_value());
    // The send must succeed as usual with metrics disabled; only the recording is left out.
    auto unrecorded = co_await direct::send_direct_until(sink.connection, idle, bytes, std::nullopt);
    CO_ASSERT_TRUE(unrecorded.has_value());
    EXPECT_EQ(idle.counters().eligible_finished_streams, 0u);

    // The first observation has to end before the close, otherwise the later offer could be turned
    // down for another reason than the one under test.
    co_await settle(observer, 1);
    // Opened while the connection is still up, because a closed connection gives out no streams
    // and the offer needs one.
    auto stream = co_await sink.connection.open_uni();
    CO_ASSERT_TRUE(stream.has_value());
    sink.connection.close(veltra::VarInt(), {});
    (void)co_await sink.connection.closed();
    co_await platform::runtime::sleep(1ms);  // the observation task sees the close
    observer.offer(sink.connection, std::move(*stream), 0, platform::runtime::now(), false);
    EXPECT_EQ(observer.counters().skipped_closed, 1u);
  });
}

// The relay refuses the stream, yet the send reports success: the send ends once the stream is
// finished on this side, and the relay's stop is seen only by the observation that follows it.
TEST(CompletionObserver, AStreamTheRelayStopsEndsAsPeerStopped) {
  TEST_NEEDS_PRIVATE_NETWORK();
  auto runtime = Runtime::current_thread({.virtual_time = true});
  SinkOptions options;
  options.refuse_streams = true;
  send_testing::run_with_sink(runtime, std::move(options), [](send_testing::SinkRelay& sink) -> Task<void> {
    metrics::RelayMetrics metrics;
    CompletionObserver observer(metrics);
    const std::vector<std::uint8_t> bytes(50'000, 3);
    auto sent = co_await direct::send_direct_until(sink.connection, observer, bytes, std::nullopt);
    CO_ASSERT_TRUE(sent.has_value());
    co_await settle(observer, 1);
    EXPECT_EQ(observer.counters().peer_stopped, 1u);
  });
}

// Sends at 0, 3 and 5 s on the virtual clock. Samples that end at 0 and 3 s export nothing; the
// one at 5 s finds the interval complete and writes each of the three events once.
TEST(CompletionObserver, ExportsAgainOnlyOnceFiveSecondsHavePassed) {
  TEST_NEEDS_PRIVATE_NETWORK();
  send_testing::CapturedEvents events("warn,relay_lib::transport::completion_observer=info");
  auto runtime = Runtime::current_thread({.virtual_time = true});
  send_testing::run_with_sink(runtime, {}, [&events](send_testing::SinkRelay& sink) -> Task<void> {
    metrics::RelayMetrics metrics;
    CompletionObserver observer(metrics);
    const std::vector<std::uint8_t> bytes(100, 1);
    const auto started = platform::runtime::now();
    for (auto at : {0s, 3s, 5s}) {
      // Waits for an absolute instant, so time spent on sending and settling does not push the
      // later samples back.
      co_await platform::runtime::sleep_until(started + at);
      auto sent = co_await direct::send_direct_until(sink.connection, observer, bytes, std::nullopt);
      CO_ASSERT_TRUE(sent.has_value());
      // Waits for as many ends as there are samples so far, so the next send finds the observer
      // free and the event count is read after any export this sample causes.
      co_await settle(observer, observer.counters().sampled);
      EXPECT_EQ(events.count(TRANSPORT_EVENT), at == 5s ? 1u : 0u) << "after the sample at " << at.count() << " s";
    }
    const auto transport = events.last(TRANSPORT_EVENT);
    CO_ASSERT_TRUE(transport.has_value());
    // A regular export, as the observer is still alive.
    EXPECT_FALSE(std::get<bool>(transport->fields.at("final_partial")));
    EXPECT_EQ(events.count(SUMMARY_EVENT), 1u);
    EXPECT_EQ(events.count(ACK_EVENT), 1u);
  });
}

// Feeds the summary directly, without a network, with hand-made clock readings. Samples with
// unusable times must still add to the counts but must not compete for the worst acknowledged
// sample.
TEST(TransmissionSummary, AReversedClockCensorsTheSampleAndNeverMakesItTheWorst) {
  using transmission::PendingSample;
  using transmission::TransmissionObservation;
  const platform::Instant finish{std::chrono::seconds(10)};
  TransmissionObservation good;
  // The good sample registers 1 ms after the finish and completes its first FIN at 2 ms, so its
  // registration-to-FIN interval is 1 ms.
  good.registered_at = finish + 1ms;
  good.initial_fin_completed_at = finish + 2ms;
  good.retransmission_frames = 2;
  good.retransmission_bytes = 2'400;
  TransmissionObservation reversed = good;
  reversed.clock_reversed = true;
  TransmissionObservation before_finish = good;
  before_finish.registered_at = finish - 1ms;  // an interval that would be negative

  transmission::Summary summary;
  const PendingSample sample{finish, 1, 2, false};
  // Acknowledged after 900 ms, far later than the good sample's 5 ms: were its times accepted, it
  // would be the worst sample and stay so.
  summary.record_observation(1, sample, reversed, Outcome::Acknowledged, finish + 900ms);
  EXPECT_FALSE(summary.worst_acknowledged_sample.has_value());
  EXPECT_EQ(summary.invalid_clock, 1u);
  EXPECT_EQ(summary.censored, 1u);
  // Here no flag is set; the summary has to notice for itself that registration came 1 ms before
  // the finish. Its 800 ms would also beat the good sample.
  summary.record_observation(1, sample, before_finish, Outcome::Acknowledged, finish + 800ms);
  EXPECT_FALSE(summary.worst_acknowledged_sample.has_value());
  EXPECT_EQ(summary.censored, 2u);
  summary.record_observation(1, sample, good, Outcome::Acknowledged, finish + 5ms);
  ASSERT_TRUE(summary.worst_acknowledged_sample.has_value());
  // The acknowledgement at finish + 5 ms less the finish itself.
  EXPECT_EQ(summary.worst_acknowledged_sample->finish_to_ack, 5ms);
  EXPECT_EQ(summary.worst_acknowledged_sample->registration_to_initial_fin, 1ms);
  EXPECT_EQ(summary.censored, 2u);
  // Censoring concerns only the ranking by time. All three samples had a snapshot, so all three
  // count as registered, and their frames add up to 3 × 2 = 6.
  EXPECT_EQ(summary.registered, 3u);
  EXPECT_EQ(summary.retransmission_frames_since_registration, 6u);
  EXPECT_EQ(summary.registration_to_initial_fin_micros.count, 3u);

  // A sample that could not register counts as busy, not as a missing snapshot, although it has no
  // observation either.
  summary.record_observation(1, PendingSample{finish, std::unexpected(transmission::RegistrationError::Busy), 3, false},
                             std::nullopt, Outcome::Acknowledged, finish);
  // This one did register but its snapshot is gone, so it counts as missing. Neither of the two
  // raises the registered count, which stays at 3.
  summary.record_observation(1, sample, std::nullopt, Outcome::PeerStopped, finish);
  EXPECT_EQ(summary.busy, 1u);
  EXPECT_EQ(summary.missing_snapshot, 1u);
  EXPECT_EQ(summary.registered, 3u);
}

// Datagrams from the client are really dropped on their way; the observed streams'
// retransmissions show in the summary the observer exports.
TEST(CompletionObserver, RetransmissionCountsMoveUnderInjectedLoss) {
  TEST_NEEDS_PRIVATE_NETWORK();
  send_testing::CapturedEvents events("warn,relay_lib::transport::completion_observer=info");
  // Runs on the real clock with two workers, unlike the virtual-time tests above.
  auto runtime = Runtime::multi_thread({.worker_threads = 2, .thread_name = "observer-loss"});
  SinkOptions options;
  options.client_faults = quic_impair::Faults{};
  send_testing::run_with_sink(runtime, std::move(options), [&events](send_testing::SinkRelay& sink) -> Task<void> {
    quic_impair::Faults lossy;
    lossy.path.loss = 0.1;
    // The loss is switched on only now, with the connection already made, so the handshake does
    // not run under it.
    sink.client_socket->set_faults(lossy);
    metrics::RelayMetrics metrics;
    auto observer = std::make_unique<CompletionObserver>(metrics);
    const std::vector<std::uint8_t> bytes(24'000, 7);
    // 24 sends of 24,000 bytes make 576,000 bytes, enough datagrams that a loss of one in ten all
    // but surely hits some of them.
    for (std::uint64_t i = 1; i <= 24; ++i) {
      auto sent = co_await direct::send_direct_until(sink.connection, *observer, bytes, std::nullopt);
      CO_ASSERT_TRUE(sent.has_value());
      co_await settle(*observer, observer->counters().sampled);  // the next offer finds the observer free
    }
    // Checks both ends of the cause: the socket really dropped datagrams, and the connection
    // noticed packets as lost.
    EXPECT_GT(sink.client_socket->stats().lost, 0u);
    EXPECT_GT(sink.connection.stats().path.lost_packets, 0u);
    // The sends may take less than the 5 s export interval, so the release is used to force an
    // export.
    observer.reset();
    const bool summarised = co_await test_waits::eventually([&] { return events.last(SUMMARY_EVENT).has_value(); });
    CO_ASSERT_TRUE(summarised);
    auto summary = *events.last(SUMMARY_EVENT);
    // Which streams get a registration depends on how far the driver has sent them when the
    // observer registers; on a loaded machine some are already gone.
    EXPECT_GE(number(summary, "registered"), 1u);
    // Each send offers one stream, so there can be no more registrations than the 24 sends.
    EXPECT_LE(number(summary, "registered"), 24u);
    // Counts only what was sent again on registered streams after their registration, so it can be
    // lower than the connection's own loss figures suggest.
    EXPECT_GT(number(summary, "retransmission_frames_since_registration"), 0u);
    EXPECT_GT(number(summary, "retransmission_bytes_since_registration"), 0u);
    auto transport = events.last(TRANSPORT_EVENT);
    CO_ASSERT_TRUE(transport.has_value());
    EXPECT_GT(number(*transport, "lost_packets_cumulative"), 0u);
  });
}

}  // namespace
}  // namespace relay_lib::transport::completion_observer
