// Acknowledgement processing and loss detection of a connection (RFC 9002): which packets
// are declared lost and when, what the controller hears in which order, persistent
// congestion, the probe timeout and its backoff, spurious losses, and the errors a peer can
// provoke.

#include <gtest/gtest.h>

#include "../log_capture.hpp"
#include "connection_fixture.hpp"

namespace veltra_proto::connection {
namespace {

using namespace transmit_test;

class AckProcessingTest : public ::testing::Test {
 protected:
  void SetUp() override { start(TransportConfig()); }

  void start(TransportConfig config) {
    config.congestion_controller_factory(std::make_shared<RecordingFactory>(log_));
    client_ = make_client(T0, std::make_shared<const TransportConfig>(std::move(config)));
    Access::state(*client_).value = state::Established{};
    Access::set_highest_space(*client_, SpaceId::Data);
  }

  std::uint64_t send(Instant at, std::uint16_t size = 1200, bool ack_eliciting = true) {
    return Access::record_sent(*client_, SpaceId::Data, at, size, ack_eliciting);
  }
  void send_many(std::uint64_t count, Instant at) {
    for (std::uint64_t i = 0; i < count; ++i) send(at);
  }
  std::expected<void, TransportError> ack(Instant now, std::initializer_list<Range> ranges,
                                          std::uint64_t delay = 0) {
    log_->calls.clear();
    return Access::on_ack_received(*client_, now, SpaceId::Data, make_ack(ranges, delay));
  }
  void expect_calls(const std::vector<std::string>& expected) {
    EXPECT_EQ(log_->without_queries(), expected);
    log_->calls.clear();
  }
  spaces::PacketSpace& data() { return Access::space(*client_, SpaceId::Data); }
  ConnectionStatistics& stats() { return Access::stats(*client_); }

  std::shared_ptr<ControllerLog> log_ = std::make_shared<ControllerLog>();
  std::unique_ptr<Connection> client_;
};

TEST_F(AckProcessingTest, PacketThresholdThenTimeThresholdWithTheControllerInOrder) {
  send_many(10, T0);
  ASSERT_TRUE(ack(T0 + 10ms, {{9, 10}}));
  // 9 − 6 = 3 reaches the packet threshold; 7 and 8 are left to the time threshold.
  expect_calls({"on_ack 9", "on_end_acks 9", "on_application_ack 9", "on_packet_lost 0", "on_packet_lost 1",
                "on_packet_lost 2", "on_packet_lost 3", "on_packet_lost 4", "on_packet_lost 5", "on_packet_lost 6",
                "on_congestion_event 6 8400"});
  EXPECT_EQ(stats().path.lost_packets, 7u);
  EXPECT_EQ(stats().path.lost_bytes, 8400u);
  EXPECT_EQ(stats().path.congestion_events, 1u);
  EXPECT_EQ(Access::path(*client_).in_flight.bytes, 2400u);
  // RTT 10 ms: the loss delay is 11.25 ms after the send.
  EXPECT_EQ(data().loss_time, T0 + 11'250us);
  EXPECT_EQ(client_->timer(Timer::LossDetection), T0 + 11'250us);

  client_->handle_timeout(T0 + 11'249us);
  EXPECT_TRUE(log_->without_queries().empty());
  client_->handle_timeout(T0 + 11'250us);
  expect_calls({"on_packet_lost 7", "on_packet_lost 8", "on_congestion_event 8 2400"});
  EXPECT_EQ(Access::path(*client_).in_flight.bytes, 0u);
  EXPECT_FALSE(data().loss_time);
}

TEST_F(AckProcessingTest, LostFramesAreQueuedAgain) {
  const std::uint64_t lost = send(T0);
  data().sent_packets.at(lost).retransmits.ensure().max_data = true;
  send_many(3, T0);
  ASSERT_TRUE(ack(T0 + 10ms, {{3, 4}}));
  EXPECT_TRUE(data().pending.max_data);
  EXPECT_FALSE(data().sent_packets.contains(lost));
}

TEST_F(AckProcessingTest, LosingOnlyAckOnlyPacketsIsNoCongestionEvent) {
  for (int i = 0; i < 5; ++i) send(T0, 0, false);
  send(T0);
  ASSERT_TRUE(ack(T0 + 10ms, {{5, 6}}));
  expect_calls({"on_ack 5", "on_end_acks 5", "on_application_ack 5", "on_packet_lost 0", "on_packet_lost 1",
                "on_packet_lost 2"});
  EXPECT_EQ(stats().path.lost_packets, 3u);
  EXPECT_EQ(stats().path.congestion_events, 0u);
}

TEST_F(AckProcessingTest, PacketsOfAnEarlierPathAreRetransmittedButNotReported) {
  send_many(4, T0);
  Access::path(*client_).path_generation = 1;
  data().path_start_packet_number = 4;
  send_many(6, T0);
  ASSERT_TRUE(ack(T0 + 10ms, {{9, 10}}));
  expect_calls({"on_ack 9", "on_end_acks 9", "on_application_ack 9", "on_packet_lost 4", "on_packet_lost 5",
                "on_packet_lost 6", "on_congestion_event 6 3600"});
  EXPECT_EQ(stats().path.lost_packets, 7u);
}

TEST_F(AckProcessingTest, PersistentCongestionNeedsAnEarlierRttSample) {
  for (const bool sampled_first : {true, false}) {
    SCOPED_TRACE(sampled_first);
    log_->persistent.clear();
    start(TransportConfig());
    Instant now = T0;
    std::uint64_t next = 0;
    if (sampled_first) {
      next = send(now) + 1;
      now += 100ms;
      ASSERT_TRUE(ack(now, {{0, 1}}));
    }
    // Five packets 300 ms apart, longer than three probe timeouts, all lost.
    for (int i = 0; i < 5; ++i) send(now += 300ms);
    const std::uint64_t acked = send(now += 100ms);
    ASSERT_TRUE(ack(now + 100ms, {{acked, acked + 1}}));
    EXPECT_EQ(stats().path.lost_packets, 5u);
    ASSERT_EQ(log_->persistent.size(), 1u);
    EXPECT_EQ(log_->persistent[0], sampled_first) << next;
  }
}

TEST_F(AckProcessingTest, ProbeTimeoutBacksOffUpToTwoToTheSixteenth) {
  send(T0);
  const Duration base = 333ms + 4 * 166'500us + 25ms;
  EXPECT_EQ(client_->timer(Timer::LossDetection), T0 + base);
  for (std::uint32_t count = 1; count <= 20; ++count) {
    const Instant fire = *client_->timer(Timer::LossDetection);
    client_->handle_timeout(fire);
    EXPECT_EQ(Access::pto_count(*client_), count);
    EXPECT_EQ(client_->timer(Timer::LossDetection), T0 + base * (1 << std::min<std::uint32_t>(count, 16)))
        << count;
  }
  // Two probes per timeout while ack-eliciting packets are in flight.
  EXPECT_EQ(data().probes_owed, 40u);

  // An acknowledgement from a peer that completed address validation resets the count.
  const std::uint64_t acked = send(*client_->timer(Timer::LossDetection));
  ASSERT_TRUE(ack(*client_->timer(Timer::LossDetection) + 10ms, {{acked, acked + 1}}));
  EXPECT_EQ(Access::pto_count(*client_), 0u);
}

TEST_F(AckProcessingTest, ProbeTimeoutWithNothingInFlightProbesTheHandshake) {
  Access::state(*client_).value = state::Handshake{};
  Access::set_highest_space(*client_, SpaceId::Handshake);
  const auto pto = Access::pto_time_and_space(*client_, T0);
  ASSERT_TRUE(pto);
  EXPECT_EQ(pto->second, SpaceId::Handshake);
  EXPECT_EQ(pto->first, T0 + 333ms + 4 * 166'500us);
  // While the handshake runs, 1-RTT packets in flight are not probed.
  send(T0);
  EXPECT_EQ(Access::pto_time_and_space(*client_, T0), std::nullopt);
}

TEST_F(AckProcessingTest, LateAcknowledgementsOfLostPacketsAreSpurious) {
  TransportConfig config = TransportConfig::default_with_adaptive_loss_recovery();
  start(std::move(config));
  log_->remember_losses = true;
  log_capture::LogCapture capture("warn,veltra_proto::connection::loss_evidence=debug");
  send_many(10, T0);
  ASSERT_TRUE(ack(T0 + 10ms, {{9, 10}}));
  EXPECT_EQ(Access::lost_packets(*client_).size(), 7u);
  const auto declared = capture.of("packet_declared_lost");
  ASSERT_EQ(declared.size(), 7u);
  const auto fields = declared[0].by_name();
  EXPECT_EQ(fields.at("local_side"), "Client");
  EXPECT_EQ(fields.at("space"), "Data");
  EXPECT_EQ(fields.at("packet_number"), "0");
  EXPECT_EQ(fields.at("packet_bytes"), "1200");
  EXPECT_EQ(fields.at("sent_age_us"), "10000");
  EXPECT_EQ(fields.at("rtt_us"), "10000");
  EXPECT_EQ(fields.at("largest_acked_packet"), "9");
  EXPECT_EQ(fields.at("packet_threshold"), "3");
  EXPECT_EQ(fields.at("packet_threshold_reached"), "true");
  EXPECT_EQ(fields.at("time_threshold_reached"), "false");
  EXPECT_EQ(fields.at("due_to_ack"), "true");

  const Duration rtt_before = Access::path(*client_).rtt.get();
  ASSERT_TRUE(ack(T0 + 12ms, {{0, 7}}));
  expect_calls({"on_spurious_congestion_event"});
  EXPECT_EQ(capture.of("Previously lost packet acknowledged").size(), 7u);
  EXPECT_EQ(capture.of("adaptive_loss_thresholds_updated").size(), 1u);
  // The reordering seen was 9 − 0: the threshold now covers it.
  EXPECT_EQ(data().adaptive_loss->packet_threshold(), 10u);
  EXPECT_EQ(Access::path(*client_).rtt.get(), rtt_before);
}

TEST_F(AckProcessingTest, AcknowledgingWhatWasNeverSentIsAProtocolViolation) {
  send_many(3, T0);
  const auto beyond = ack(T0 + 1ms, {{2, 4}});
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error(), TransportError::PROTOCOL_VIOLATION("unsent packet acked"));

  // The packet number the filter skipped must never be acknowledged.
  start(TransportConfig());
  const std::uint64_t skipped = Access::skipped_number(*client_);
  std::uint64_t number = 0;
  while (number <= skipped) number = Access::allocate_data_number(*client_);
  const auto skip = ack(T0 + 1ms, {{skipped, skipped + 1}});
  ASSERT_FALSE(skip);
  EXPECT_EQ(skip.error(), TransportError::PROTOCOL_VIOLATION("unsent packet acked"));
}

TEST_F(AckProcessingTest, AnAckWithoutEcnCountsTurnsEcnOff) {
  log_capture::LogCapture capture("warn,veltra_proto::connection=debug");
  ASSERT_TRUE(Access::path(*client_).ecn_marking);
  send(T0);
  ASSERT_TRUE(ack(T0 + 10ms, {{0, 1}}));
  EXPECT_FALSE(Access::path(*client_).ecn_marking);
  EXPECT_EQ(capture.of("ECN not acknowledged by peer").size(), 1u);
}

}  // namespace
}  // namespace veltra_proto::connection
