#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "../log_capture.hpp"
#include "veltra_proto/connection/lost_packets/adaptive_loss_recovery.hpp"
#include "veltra_proto/connection/lost_packets/lost_packets.hpp"

namespace veltra_proto::connection::lost_packets {
namespace {

using namespace std::chrono_literals;

const Instant T0 = Instant(100s);

class LossEvidenceTest : public ::testing::Test {
 protected:
  std::vector<log_capture::LogCapture::Event> of(std::string_view message) const { return capture_.of(message); }

  // The connection's combination of the answers for every range of one ACK frame.
  static SpuriousLossSummary acknowledge(LostPackets& lost, SpaceId space, const std::vector<Range>& ranges,
                                         Instant now) {
    SpuriousLossSummary summary;
    for (Range range : ranges) summary.merge(lost.acknowledge_range(space, range, now));
    return summary;
  }

  log_capture::LogCapture capture_{"warn,veltra_proto::connection::loss_evidence=debug"};
};

TEST_F(LossEvidenceTest, AnEpisodeAcknowledgedWholeIsSpurious) {
  LostPackets lost;
  for (std::uint64_t n : {5, 6, 7}) lost.insert(SpaceId::Data, n, T0 + std::chrono::milliseconds(n), T0 + 200ms);
  const SpuriousLossSummary summary = acknowledge(lost, SpaceId::Data, {{5, 8}}, T0 + 300ms);
  EXPECT_EQ(summary, (SpuriousLossSummary{5, T0 + 5ms, true}));
  const auto events = of("Previously lost packet acknowledged");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].by_name().at("space"), "Data");
  EXPECT_EQ(events[0].by_name().at("packet_number"), "5");
  EXPECT_EQ(events[0].by_name().at("sent_age_us"), "295000");
  EXPECT_EQ(lost.size(), 0u);
  // Proven at most once: the memory is empty afterwards.
  EXPECT_FALSE(lost.acknowledge_range(SpaceId::Data, {5, 8}, T0 + 300ms).spurious);
}

TEST_F(LossEvidenceTest, WhatKeepsAnEpisodeFromBeingSpurious) {
  struct Case {
    const char* name;
    void (*script)(LostPackets&);
    bool spurious;
  };
  const std::vector<Case> cases = {
      {"one loss never acknowledged",
       [](LostPackets& l) {
         for (std::uint64_t n : {5, 6, 7, 8}) l.insert(SpaceId::Data, n, T0, T0 + 200ms);
       },
       false},
      {"a loss the controller could not use",
       [](LostPackets& l) {
         for (std::uint64_t n : {5, 6, 7}) l.insert(SpaceId::Data, n, T0 - 1s, T0 - 500ms);
         l.invalidate(T0);
         for (std::uint64_t n : {5, 6, 7}) l.insert(SpaceId::Data, n, T0 - 1ms, T0 + 200ms);  // same episode
       },
       false},
      {"a new episode after an invalidation is provable again",
       [](LostPackets& l) {
         l.invalidate(T0);
         for (std::uint64_t n : {5, 6, 7}) l.insert(SpaceId::Data, n, T0 + 1ms, T0 + 200ms);
       },
       true},
      {"the same numbers in another space",
       [](LostPackets& l) {
         l.insert(SpaceId::Data, 5, T0, T0 + 200ms);
         l.insert(SpaceId::Handshake, 6, T0, T0 + 200ms);
       },
       false},
      {"a path change starts clean",
       [](LostPackets& l) {
         l.invalidate(T0);
         l.reset_for_path_change();
         l.insert(SpaceId::Data, 6, T0 - 1s, T0 + 200ms);
       },
       true},
  };
  for (const auto& c : cases) {
    LostPackets lost;
    c.script(lost);
    EXPECT_EQ(acknowledge(lost, SpaceId::Data, {{5, 8}}, T0 + 300ms).spurious, c.spurious) << c.name;
  }
}

TEST_F(LossEvidenceTest, TheMemoryHoldsAtMost16384PacketsAndThenCannotProveAnything) {
  LostPackets lost;
  for (std::uint64_t n = 0; n <= LostPackets::CAPACITY; ++n) lost.insert(SpaceId::Data, n, T0, T0 + 200ms);
  EXPECT_EQ(lost.size(), LostPackets::CAPACITY);
  EXPECT_TRUE(lost.incomplete());
  const auto summary = lost.acknowledge_range(SpaceId::Data, {0, 20'000}, T0 + 300ms);
  EXPECT_FALSE(summary.spurious);
  EXPECT_EQ(summary.smallest_lost, 0u);
  EXPECT_EQ(lost.size(), 0u);
  // A packet sent after the episode began starts a new, complete one.
  lost.insert(SpaceId::Data, 30'000, T0 + 250ms, T0 + 400ms);
  EXPECT_FALSE(lost.incomplete());
  EXPECT_TRUE(lost.acknowledge_range(SpaceId::Data, {30'000, 30'001}, T0 + 500ms).spurious);
}

TEST_F(LossEvidenceTest, OldEntriesAgeOutAndLeaveTheEpisodeIncomplete) {
  paths::RttEstimator rtt(333ms, false);
  rtt.update(0ms, 100ms);  // smoothed 100, var 50: max age 2 × (100 + 200) = 600 ms
  LostPackets lost;
  lost.insert(SpaceId::Data, 1, T0, T0 + 10ms);
  lost.insert(SpaceId::Data, 2, T0 + 1ms, T0 + 10ms);
  lost.age_out(T0 + 600ms, rtt);
  EXPECT_EQ(lost.size(), 2u);
  EXPECT_FALSE(lost.incomplete());
  lost.age_out(T0 + 600ms + 1ns, rtt);
  EXPECT_EQ(lost.size(), 1u);
  EXPECT_TRUE(lost.incomplete());
  EXPECT_FALSE(lost.acknowledge_range(SpaceId::Data, {0, 10}, T0 + 700ms).spurious);
}

TEST_F(LossEvidenceTest, ThresholdsWidenFromLateAcknowledgements) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> previous_largest;
    std::uint64_t smallest_lost;
    Duration age;
    std::uint64_t packet_threshold;
    std::uint32_t shift;
  };
  // Loss RTT 100 ms, starting from threshold 3 and shift 3 (112.5 ms).
  for (const auto& c : {Case{"reordering of 6", 20, 15, 50ms, 6, 3}, Case{"older than the threshold", 10, 15, 50ms, 3, 3},
                        Case{"no previous largest", std::nullopt, 15, 50ms, 3, 3},
                        Case{"140 ms: 112.5 and 125 too short, 150 enough", std::nullopt, 15, 140ms, 3, 1},
                        Case{"160 ms: down to 0", std::nullopt, 15, 160ms, 3, 0},
                        Case{"exactly 112.5 ms is covered", std::nullopt, 15, 112500us, 3, 3}}) {
    AdaptiveLossRecovery recovery(3, ReorderingTimeFraction{3});
    recovery.observe({c.smallest_lost, T0, false}, c.previous_largest, 100ms, T0 + c.age);
    EXPECT_EQ(recovery.packet_threshold(), c.packet_threshold) << c.name;
    EXPECT_EQ(recovery.time_fraction().shift, c.shift) << c.name;
  }
}

TEST_F(LossEvidenceTest, LossDelayFollowsTheShift) {
  EXPECT_EQ(AdaptiveLossRecovery(3, {3}).loss_delay(100ms), 112500us);
  EXPECT_EQ(AdaptiveLossRecovery(3, {1}).loss_delay(100ms), 150ms);
  EXPECT_EQ(AdaptiveLossRecovery(3, {0}).loss_delay(100ms), 200ms);
  EXPECT_EQ(AdaptiveLossRecovery(3, {3}).loss_delay(100us), 1125us);  // at least 1 ms of base
  EXPECT_EQ(AdaptiveLossRecovery(3, {200}).loss_delay(100ms), 100ms);
}

TEST_F(LossEvidenceTest, LearningLogsChangedThresholds) {
  paths::RttEstimator rtt(333ms, true);
  rtt.update(0ms, 100ms);  // adjusted track: loss RTT max(previous smoothed 0, latest 100)
  auto recovery = AdaptiveLossRecovery::from_config(TransportConfig::default_with_adaptive_loss_recovery());
  ASSERT_TRUE(recovery);
  const SpuriousLossSummary summary{15, T0, true};

  EXPECT_FALSE(learn_spurious_loss(recovery, SpaceId::Data, summary, 20, T0 + 140ms, rtt, true, Side::Client));
  EXPECT_TRUE(learn_spurious_loss(recovery, SpaceId::Data, summary, 20, T0 + 140ms, rtt, false, Side::Client));
  EXPECT_EQ(recovery->packet_threshold(), 6u);
  EXPECT_EQ(recovery->time_fraction(), ReorderingTimeFraction{1});
  // Nothing changes the second time.
  EXPECT_FALSE(learn_spurious_loss(recovery, SpaceId::Data, summary, 20, T0 + 140ms, rtt, false, Side::Client));

  const auto events = of("adaptive_loss_thresholds_updated");
  ASSERT_EQ(events.size(), 1u);
  using Fields = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(events[0].fields, (Fields{{"local_side", "Client"},
                                      {"space", "Data"},
                                      {"old_packet_threshold", "3"},
                                      {"packet_threshold", "6"},
                                      {"old_time_fraction", "ReorderingTimeFraction(3)"},
                                      {"time_fraction", "ReorderingTimeFraction(1)"}}));
}

TEST_F(LossEvidenceTest, ASpaceWithoutAdaptiveRecoveryNeverLearns) {
  EXPECT_FALSE(AdaptiveLossRecovery::from_config(TransportConfig()));
  std::optional<AdaptiveLossRecovery> none;
  const paths::RttEstimator rtt(100ms, false);
  EXPECT_FALSE(learn_spurious_loss(none, SpaceId::Data, {15, T0, true}, 20, T0 + 1s, rtt, false, Side::Server));
  auto recovery = AdaptiveLossRecovery::from_config(TransportConfig::default_with_adaptive_loss_recovery());
  EXPECT_FALSE(learn_spurious_loss(recovery, SpaceId::Data, {std::nullopt, std::nullopt, false}, 20, T0 + 1s, rtt,
                                   false, Side::Server));
  EXPECT_TRUE(of("adaptive_loss_thresholds_updated").empty());
}

}  // namespace
}  // namespace veltra_proto::connection::lost_packets
