#include <gtest/gtest.h>

#include <vector>

#include "veltra_proto/connection/paths/rtt_estimator.hpp"

namespace veltra_proto::connection::paths {
namespace {

using namespace std::chrono_literals;

TEST(RttEstimatorTest, BeforeAnySampleTheInitialRttStandsIn) {
  const RttEstimator rtt(333ms, false);
  EXPECT_EQ(rtt.get(), 333ms);
  EXPECT_EQ(rtt.latest(), 333ms);
  EXPECT_EQ(rtt.min(), 333ms);
  EXPECT_EQ(rtt.var(), 166500us);
  EXPECT_EQ(rtt.smoothed(), std::nullopt);
  EXPECT_EQ(rtt.adjusted(), std::nullopt);
  EXPECT_EQ(rtt.pto_base(), 333ms + 666ms);
}

// RFC 9002 §5.3, sample by sample.
TEST(RttEstimatorTest, FollowsTheRfc9002Rules) {
  struct Step {
    const char* what;
    Duration ack_delay;
    Duration sample;
    Duration smoothed;
    Duration var;
    Duration min;
  };
  const std::vector<Step> steps = {
      // The first sample ignores the ack delay and sets min_rtt even when larger than the
      // initial guess.
      {"first sample", 10ms, 400ms, 400ms, 200ms, 400ms},
      // min 400 + delay 10 <= 410: the delay is taken off (400); var (600 + 0) / 4.
      {"ack delay taken off", 10ms, 410ms, 400ms, 150ms, 400ms},
      // min 400 + delay 30 > 410: the delay would go below min_rtt, so the sample stands.
      {"ack delay not below min_rtt", 30ms, 410ms, 401250us, 115ms, 400ms},
      // A smaller sample lowers min_rtt first, then the same test applies: 300 + 50 > 300.
      {"new minimum", 50ms, 300ms, 388593750ns, 111562500ns, 300ms},
  };
  RttEstimator rtt(333ms, false);
  for (const auto& s : steps) {
    rtt.update(s.ack_delay, s.sample);
    EXPECT_EQ(rtt.latest(), s.sample) << s.what;
    EXPECT_EQ(rtt.smoothed(), s.smoothed) << s.what;
    EXPECT_EQ(rtt.var(), s.var) << s.what;
    EXPECT_EQ(rtt.min(), s.min) << s.what;
  }
  EXPECT_EQ(rtt.loss_rtt(), 388593750ns);  // max(latest 300, smoothed)
}

TEST(RttEstimatorTest, AckDelayIsScaledCappedAndOnlyCountedInTheDataSpace) {
  struct Case {
    std::uint64_t field;
    std::uint64_t exponent;
    Duration max_ack_delay;
    SpaceId space;
    Duration delay;
  };
  for (const auto& c : {Case{1250, 3, 25ms, SpaceId::Data, 10ms},
                        Case{5000, 3, 25ms, SpaceId::Data, 25ms},  // 40 ms capped at max_ack_delay
                        Case{~std::uint64_t{0}, 20, 25ms, SpaceId::Data, 25ms},  // no overflow
                        Case{1 << 20, 63, 16384ms, SpaceId::Data, 16384ms},
                        Case{1250, 3, 25ms, SpaceId::Handshake, 0ms},
                        Case{1250, 3, 25ms, SpaceId::Initial, 0ms},
                        Case{0, 3, 25ms, SpaceId::Data, 0ms}}) {
    EXPECT_EQ(peer_ack_delay(c.field, c.exponent, c.max_ack_delay, c.space), c.delay) << c.field;
  }
}

TEST(RttEstimatorTest, AdjustedTrackTakesOnlyNonZeroSamples) {
  RttEstimator rtt(333ms, true);
  ASSERT_TRUE(rtt.adjusted());
  EXPECT_EQ(*rtt.adjusted(), (AdjustedRtt{0ms, 333ms, 333ms, 333ms, false}));
  EXPECT_EQ(rtt.loss_rtt(), 333ms);

  rtt.update(5ms, Duration::zero());  // the standard track takes it, the adjusted one not
  EXPECT_EQ(rtt.min(), Duration::zero());
  EXPECT_FALSE(rtt.adjusted()->sampled);

  rtt.update(5ms, 100ms);
  EXPECT_EQ(*rtt.adjusted(), (AdjustedRtt{0ms, 100ms, 100ms, 100ms, true}));
  EXPECT_EQ(rtt.loss_rtt(), 100ms);

  // 120 - min 100 >= 10: the delay comes off; previous smoothed is kept.
  rtt.update(10ms, 120ms);
  EXPECT_EQ(*rtt.adjusted(), (AdjustedRtt{100ms, 101250us, 110ms, 100ms, true}));
  EXPECT_EQ(rtt.loss_rtt(), 110ms);

  // 105 - 100 < 10: the sample stands.
  rtt.update(10ms, 105ms);
  EXPECT_EQ(rtt.adjusted()->latest, 105ms);
  // A delay not below the sample never comes off.
  rtt.update(200ms, 150ms);
  EXPECT_EQ(rtt.adjusted()->latest, 150ms);
  EXPECT_EQ(rtt.adjusted()->min, 100ms);
}

}  // namespace
}  // namespace veltra_proto::connection::paths
