// Transmission observation of one finished stream, guarded by its generation.

#include <gtest/gtest.h>

#include "streams_fixture.hpp"

namespace veltra_proto::connection::streams {
namespace {

using namespace veltra_proto::connection::streams::testing;
using namespace veltra_proto::connection::spaces;
using namespace veltra_proto::connection::unsent_admission;
using namespace veltra_proto::connection::transmission_observation;
using namespace std::chrono_literals;

const Instant T0(std::chrono::seconds(50));

ObservationContext at(Instant now) {
  return {now, 0, 3'000, 12'000, 20ms};
}

TransmissionRefusalSnapshot refusal(Instant now) {
  return {now, 0, 3'000, 12'000, 1'200, std::nullopt, std::nullopt};
}

// A finished stream of n bytes of which the first `sent` went out (without the FIN) before
// registration.
StreamId finished_stream(StreamsFixture& f, std::size_t n, std::size_t sent) {
  const StreamId id = f.open();
  EXPECT_TRUE(f.write(id, n));
  if (sent > 0) {
    EXPECT_EQ(f.packet(sent + 2).at(0).offsets, (Range{0, sent}));
  }
  EXPECT_TRUE(f.send(id).finish());
  return id;
}

TEST(TransmissionObservation, OnlyOneFinishedStreamAtATime) {
  StreamsFixture f;
  const StreamId unfinished = f.open();
  ASSERT_TRUE(f.write(unfinished, 10));
  EXPECT_EQ(f.state.observe_transmission(unfinished, at(T0)),
            std::unexpected(TransmissionObservationError::StreamUnavailable));
  const StreamId first = finished_stream(f, 10, 0);
  const StreamId second = finished_stream(f, 10, 0);
  EXPECT_EQ(f.state.observe_transmission(first, at(T0)), 1u);
  EXPECT_EQ(f.state.observe_transmission(second, at(T0)),
            std::unexpected(TransmissionObservationError::Busy));
  EXPECT_EQ(f.state.take_stream_transmission(2), std::nullopt);  // a wrong generation takes nothing
  ASSERT_TRUE(f.state.observed());
  EXPECT_TRUE(f.state.take_stream_transmission(1));
  EXPECT_EQ(f.state.observe_transmission(second, at(T0)), 2u);
  ASSERT_TRUE(f.send(second).reset(var(0)));
  const StreamId third = finished_stream(f, 10, 0);
  ASSERT_TRUE(f.state.take_stream_transmission(2));
  EXPECT_EQ(f.state.observe_transmission(StreamId(Side::Client, Dir::Uni, 40), at(T0)),
            std::unexpected(TransmissionObservationError::StreamUnavailable));
  (void)third;
}

TEST(TransmissionObservation, AStreamSentBeforeRegistrationRecordsNoRefusals) {
  StreamsFixture f;
  const StreamId id = finished_stream(f, 1'000, 1'000);
  ASSERT_TRUE(f.state.observe_transmission(id, at(T0)));
  f.state.observation_clock_update(T0 + 1ms);
  f.state.record_transmission_refusal(TransmissionRefusal::Congestion, refusal(T0 + 1ms));
  f.packet();  // the FIN alone
  const auto result = f.state.take_stream_transmission(1);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->data_already_transmitted);
  EXPECT_EQ(result->unsent_bytes_at_registration, 0u);
  EXPECT_EQ(result->congestion_refusals, 0u);
  EXPECT_EQ(result->initial_data_completed_at, std::nullopt);
  EXPECT_EQ(result->initial_fin_completed_at, T0 + 1ms);
  EXPECT_FALSE(result->fin_already_transmitted);
}

TEST(TransmissionObservation, RefusalsCountUntilTheRegisteredDataIsOut) {
  StreamsFixture f;
  const StreamId id = finished_stream(f, 10'000, 4'000);
  ASSERT_EQ(f.state.observe_transmission(id, at(T0)), 1u);
  Instant now = T0;
  int steps = 0;
  while (f.state.send_record(id)->pending().first_sent_end() < 10'000) {
    now += 1ms;
    ++steps;
    f.state.observation_clock_update(now);
    f.state.record_transmission_refusal(
        steps % 2 == 0 ? TransmissionRefusal::Pacing : TransmissionRefusal::Congestion, refusal(now));
    f.packet();
  }
  const Instant completed = now;
  f.state.observation_clock_update(now + 1ms);
  f.state.record_transmission_refusal(TransmissionRefusal::Congestion, refusal(now + 1ms));  // data is out
  const auto result = f.state.take_stream_transmission(1);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->unsent_bytes_at_registration, 6'000u);
  EXPECT_EQ(result->congestion_refusals + result->pacing_refusals, static_cast<std::uint64_t>(steps));
  EXPECT_EQ(result->initial_data_completed_at, completed);
  EXPECT_EQ(result->initial_fin_completed_at, completed);
  EXPECT_EQ(result->first_refusal_at, T0 + 1ms);
  EXPECT_EQ(result->last_refusal_at, completed);
  ASSERT_TRUE(result->first_congestion_refusal);
  EXPECT_EQ(result->first_congestion_refusal->at, T0 + 1ms);
  EXPECT_EQ(result->first_congestion_refusal->accepted_unacknowledged_stream_bytes, 10'000u);
  EXPECT_EQ(result->retransmission_frames, 0u);
}

TEST(TransmissionObservation, ResentBytesAndFinsAreCounted) {
  StreamsFixture f;
  const StreamId id = finished_stream(f, 1'200, 1'200);
  const auto fin_only = f.packet();
  ASSERT_TRUE(fin_only.at(0).fin);
  ASSERT_TRUE(f.state.observe_transmission(id, at(T0)));
  f.lose({{id, {0, 1'200}, false}});
  f.packet();
  f.lose(fin_only);
  f.packet();
  const auto result = f.state.take_stream_transmission(1);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->retransmission_frames, 2u);
  EXPECT_EQ(result->retransmission_bytes, 1'200u);
  EXPECT_EQ(result->retransmission_fins, 1u);
  EXPECT_TRUE(result->fin_already_transmitted);
}

TEST(TransmissionObservation, AClockGoingBackStopsRefusalsAndCompletionTimes) {
  StreamsFixture f;
  const StreamId id = finished_stream(f, 5'000, 0);
  ASSERT_TRUE(f.state.observe_transmission(id, at(T0)));
  f.state.observation_clock_update(T0 - 1ms);
  f.state.record_transmission_refusal(TransmissionRefusal::Pacing, refusal(T0));
  while (f.state.send_record(id)->pending().first_sent_end() < 5'000) f.packet();
  const auto result = f.state.take_stream_transmission(1);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->clock_reversed);
  EXPECT_EQ(result->pacing_refusals, 0u);
  EXPECT_EQ(result->initial_data_completed_at, std::nullopt);
}

TEST(TransmissionObservation, ZeroRttRejectionFreezesTheRecord) {
  StreamsFixture f;
  const StreamId id = finished_stream(f, 500, 0);
  ASSERT_TRUE(f.state.observe_transmission(id, at(T0)));
  f.state.retransmit_all_for_0rtt();
  f.state.zero_rtt_rejected();
  f.state.retransmit_all_for_0rtt();
  f.state.observation_clock_update(T0 + 5ms);
  const auto result = f.state.take_stream_transmission(1);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->zero_rtt_replayed);
  EXPECT_TRUE(result->zero_rtt_rejected);
  EXPECT_FALSE(result->clock_reversed);
}

}  // namespace
}  // namespace veltra_proto::connection::streams
