// The RFC 9002 loss arithmetic: thresholds, the sent-packet walk, persistent congestion and
// the probe-timeout backoff.

#include <gtest/gtest.h>

#include <vector>

#include "veltra_proto/connection/loss_detection/loss_detection.hpp"

namespace veltra_proto::connection::loss_detection {
namespace {

using namespace std::chrono_literals;

const Instant T0 = Instant(100s);

paths::RttEstimator sampled(Duration rtt, bool adjusted) {
  paths::RttEstimator estimator(333ms, adjusted);
  estimator.update(0ms, rtt);
  return estimator;
}

TEST(LossThresholds, FollowTheRttAndTheAdaptiveShift) {
  const TransportConfig config;
  struct Case {
    Duration rtt;
    std::optional<lost_packets::AdaptiveLossRecovery> recovery;
    Duration loss_delay;
    std::uint64_t packet_threshold;
  };
  const Case cases[] = {
      {100ms, std::nullopt, 112'500us, 3},
      {100ms, lost_packets::AdaptiveLossRecovery(3, {3}), 112'500us, 3},
      {100ms, lost_packets::AdaptiveLossRecovery(7, {1}), 150ms, 7},
      // A loss RTT below the timer granularity counts as 1 ms.
      {200us, lost_packets::AdaptiveLossRecovery(3, {3}), 1'125us, 3},
      {200us, std::nullopt, 1ms, 3},
  };
  for (const Case& c : cases) {
    const auto thresholds = thresholds_for(sampled(c.rtt, c.recovery.has_value()), c.recovery, config);
    EXPECT_EQ(thresholds.loss_delay, c.loss_delay) << c.rtt.count();
    EXPECT_EQ(thresholds.packet_threshold, c.packet_threshold);
    EXPECT_EQ(thresholds.rtt_base, c.rtt);
  }
}

TEST(PtoBackoff, DoublesUpToTwoToTheSixteenthAndSaturates) {
  EXPECT_EQ(pto_backoff(10ms, 0), 10ms);
  EXPECT_EQ(pto_backoff(10ms, 3), 80ms);
  EXPECT_EQ(pto_backoff(10ms, 16), 10ms * 65536);
  EXPECT_EQ(pto_backoff(10ms, 17), 10ms * 65536);
  EXPECT_EQ(pto_backoff(10ms, UINT32_MAX), 10ms * 65536);
  EXPECT_EQ(pto_backoff(Duration::max() / 2, 5), Duration::max());
}

class LossScanTest : public ::testing::Test {
 protected:
  void sent(std::uint64_t number, Instant at, bool ack_eliciting = true, std::uint64_t generation = 0) {
    spaces::SentPacket packet;
    packet.sent_at = at;
    packet.ack_eliciting = ack_eliciting;
    packet.size = ack_eliciting ? 1200 : 0;
    packet.path_generation = generation;
    space_.sent_packets.emplace(number, std::move(packet));
  }

  LossScanInput input(std::uint64_t largest, Instant now) const {
    LossScanInput in;
    in.now = now;
    in.largest_acked = largest;
    in.thresholds = {100ms, 3, 80ms};
    in.first_packet_after_sample = std::pair{SpaceId::Data, std::uint64_t{0}};
    in.congestion_period = 300ms;
    in.due_to_ack = true;
    return in;
  }

  static std::vector<std::uint64_t> numbers(const LossScan& scan) {
    std::vector<std::uint64_t> out;
    for (const LostPacket& lost : scan.lost) out.push_back(lost.number);
    return out;
  }

  spaces::PacketSpace space_{T0};
};

TEST_F(LossScanTest, PacketThresholdDeclaresOnlyPacketsThreeBelow) {
  for (std::uint64_t n = 4; n <= 9; ++n) sent(n, T0);
  const LossScan scan = scan_for_losses(space_, input(10, T0 + 10ms));
  EXPECT_EQ(numbers(scan), (std::vector<std::uint64_t>{4, 5, 6, 7}));
  EXPECT_TRUE(scan.lost.back().packet_threshold_reached);
  EXPECT_FALSE(scan.lost.back().time_threshold_reached);
  // 8 and 9 wait for the time threshold.
  EXPECT_EQ(scan.loss_time, T0 + 100ms);
  EXPECT_FALSE(scan.persistent_congestion);
}

TEST_F(LossScanTest, TimeThresholdDeclaresOldPacketsAndTimesTheRest) {
  sent(1, T0);
  sent(2, T0 + 30ms);
  sent(3, T0 + 60ms);
  sent(5, T0 + 90ms);  // above the largest acknowledged: never looked at
  const LossScan scan = scan_for_losses(space_, input(4, T0 + 130ms));
  ASSERT_EQ(numbers(scan), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_TRUE(scan.lost[0].time_threshold_reached);
  EXPECT_TRUE(scan.lost[0].packet_threshold_reached);
  EXPECT_TRUE(scan.lost[1].time_threshold_reached);
  EXPECT_FALSE(scan.lost[1].packet_threshold_reached);
  EXPECT_EQ(scan.loss_time, T0 + 160ms);
}

TEST_F(LossScanTest, TheMtuProbeIsSetAside) {
  sent(1, T0);
  sent(2, T0);
  auto in = input(10, T0 + 1s);
  in.mtu_probe = 2;
  const LossScan scan = scan_for_losses(space_, in);
  EXPECT_EQ(numbers(scan), (std::vector<std::uint64_t>{1}));
  EXPECT_TRUE(scan.mtu_probe_lost);
}

TEST_F(LossScanTest, PersistentCongestionNeedsAConsecutiveRunLongerThanThePeriod) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> numbers;  // sent 100 ms apart from T0
    bool due_to_ack;
    std::optional<std::pair<SpaceId, std::uint64_t>> marker;
    std::uint64_t generation;
    bool expected;
  };
  const Case cases[] = {
      {"run of 5 spans 400 ms", {1, 2, 3, 4, 5}, true, std::pair{SpaceId::Data, std::uint64_t{0}}, 0, true},
      {"run spans exactly the period", {1, 2, 3, 4}, true, std::pair{SpaceId::Data, std::uint64_t{0}}, 0, false},
      {"an acknowledged packet splits the run", {1, 2, 4, 5}, true, std::pair{SpaceId::Data, std::uint64_t{0}}, 0,
       false},
      {"loss timer, not an ACK", {1, 2, 3, 4, 5}, false, std::pair{SpaceId::Data, std::uint64_t{0}}, 0, false},
      {"no RTT sample yet", {1, 2, 3, 4, 5}, true, std::nullopt, 0, false},
      {"run starts after the sample marker", {1, 2, 3, 4, 5}, true, std::pair{SpaceId::Data, std::uint64_t{2}}, 0,
       false},
      {"a marker of an earlier space", {1, 2, 3, 4, 5}, true, std::pair{SpaceId::Handshake, std::uint64_t{9}}, 0,
       true},
      {"sent on an older path", {1, 2, 3, 4, 5}, true, std::pair{SpaceId::Data, std::uint64_t{0}}, 1, false},
  };
  for (const Case& c : cases) {
    space_.sent_packets.clear();
    for (std::uint64_t n : c.numbers) sent(n, T0 + 100ms * static_cast<int>(n), true, c.generation);
    auto in = input(20, T0 + 10s);
    in.due_to_ack = c.due_to_ack;
    in.first_packet_after_sample = c.marker;
    const LossScan scan = scan_for_losses(space_, in);
    EXPECT_EQ(scan.lost.size(), c.numbers.size()) << c.name;
    EXPECT_EQ(scan.persistent_congestion, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace veltra_proto::connection::loss_detection
