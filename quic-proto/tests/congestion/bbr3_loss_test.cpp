#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../log_capture.hpp"
#include "bbr3_helpers.hpp"
#include "platform/log.hpp"

namespace veltra_proto::congestion {
namespace {

using namespace std::chrono_literals;
using testing::Flow;
using testing::make_bbr3;
using testing::round_trip;

constexpr std::uint64_t UNSET = Bbr3::INFLIGHT_UNSET;

// Ten segments per 100 ms round until ProbeBW Up, where probe samples are being judged.
void reach_probe_up(Bbr3& bbr, Flow& flow) {
  testing::fill_pipe(bbr, flow);
  for (int i = 0; i < 100 && bbr.state() != BbrState::probe_bw(ProbeBwSubstate::Up); ++i) round_trip(flow, 10);
  ASSERT_EQ(bbr.state(), BbrState::probe_bw(ProbeBwSubstate::Up));
}

// Sends a round of ten packets and declares the last one lost.
void lose_the_last_of_ten(Flow& flow) {
  const std::uint64_t first = flow.send(10);
  flow.advance(100ms);
  flow.lose({first + 9});
}

LostPacketRecord record_of(const Flow& flow, std::uint64_t pn, SpaceId space = SpaceId::Data) {
  const auto& sent = flow.outstanding().at(pn);
  return LostPacketRecord{sent.time, sent.snapshot, pn, sent.size, space};
}

TEST(Bbr3LossTest, ConsecutivePacketNumbersInOneSpaceAreOneLossEvent) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint64_t, SpaceId>> lost;
    std::uint64_t events;
  };
  const std::vector<Case> cases = {
      {"consecutive", {{3, SpaceId::Data}, {4, SpaceId::Data}, {5, SpaceId::Data}}, 1},
      {"gap", {{3, SpaceId::Data}, {5, SpaceId::Data}}, 2},
      {"other space", {{3, SpaceId::Data}, {4, SpaceId::Handshake}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bbr = make_bbr3();
    Flow flow(*bbr);
    flow.send(10);
    flow.advance(100ms);
    for (const auto& [pn, space] : c.lost) EXPECT_TRUE(bbr->on_packet_lost(record_of(flow, pn, space), flow.now()));
    EXPECT_EQ(bbr->loss_events_in_round(), c.events);
    EXPECT_EQ(bbr->lost(), 1200 * c.lost.size());
    EXPECT_EQ(bbr->bytes_in_flight(), 1200 * (10 - c.lost.size()));
  }
}

TEST(Bbr3LossTest, StartupExitsOnHighLossOnlyWithEnoughEventsAndLoss) {
  struct Case {
    const char* name;
    std::size_t sent;
    std::vector<std::uint64_t> lost;  // offsets into the round's packets
    bool exits;
  };
  const std::vector<Case> cases = {
      {"six separate losses", 20, {0, 2, 4, 6, 8, 10}, true},
      {"five separate losses", 20, {0, 2, 4, 6, 8}, false},
      {"six consecutive losses", 20, {0, 1, 2, 3, 4, 5}, false},
      {"six losses, under 2%", 400, {0, 2, 4, 6, 8, 10}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bbr = make_bbr3();
    Flow flow(*bbr);
    round_trip(flow, 10);
    const std::uint64_t first = flow.send(c.sent);
    flow.advance(100ms);
    std::vector<std::uint64_t> lost;
    for (const std::uint64_t offset : c.lost) lost.push_back(first + offset);
    flow.lose(lost);
    ASSERT_EQ(bbr->state(), BbrState::startup());  // a round must start after the losses
    flow.ack_all();
    EXPECT_EQ(bbr->filled_pipe(), c.exits);
    EXPECT_EQ(bbr->state() != BbrState::startup(), c.exits);
    if (!c.exits) continue;

    EXPECT_EQ(bbr->undo_target(), UndoTarget::StartupExit);
    const RateSample& sample = *bbr->rate_sample();
    EXPECT_EQ(bbr->long_term_inflight(), sample.delivered);  // the largest of the three here

    // The losses prove spurious: back to Startup with the bound lifted.
    bbr->on_spurious_congestion_event();
    EXPECT_EQ(bbr->state(), BbrState::startup());
    EXPECT_FALSE(bbr->filled_pipe());
    EXPECT_EQ(bbr->pacing_gain(), 2.773);
    EXPECT_EQ(bbr->cwnd_gain(), 2.0);
    EXPECT_EQ(bbr->long_term_inflight(), UNSET);
    EXPECT_EQ(bbr->undo_target(), UndoTarget::None);
  }
}

TEST(Bbr3LossTest, LossWhileProbingUpCutsTheProbeAndUndoRefills) {
  struct Case {
    const char* name;
    bool app_limited;
    std::uint64_t bound;
  };
  // The tenth packet of a batch: in flight at send 12,000, so the threshold was crossed at
  // 10,800 + (216 − 0) / 0.98 = 11,020 bytes; 0.7 × min(cwnd, BDP of 12,000) is lower.
  // App-limited packets set no bound.
  for (const Case& c : {Case{"network-limited", false, 11'020}, Case{"app-limited", true, UNSET}}) {
    SCOPED_TRACE(c.name);
    auto bbr = make_bbr3();
    Flow flow(*bbr);
    reach_probe_up(*bbr, flow);
    ASSERT_EQ(bbr->long_term_inflight(), UNSET);
    if (c.app_limited) bbr->on_app_limited(0);
    lose_the_last_of_ten(flow);
    EXPECT_EQ(bbr->state(), BbrState::probe_bw(ProbeBwSubstate::Down));
    EXPECT_EQ(bbr->pacing_gain(), 0.9);
    EXPECT_EQ(bbr->undo_target(), UndoTarget::ProbeUpCut);
    EXPECT_TRUE(bbr->previous_probe_too_high());
    EXPECT_EQ(bbr->long_term_inflight(), c.bound);

    bbr->on_spurious_congestion_event();
    EXPECT_EQ(bbr->state(), BbrState::probe_bw(ProbeBwSubstate::Refill));
    EXPECT_EQ(bbr->long_term_inflight(), UNSET);
    EXPECT_FALSE(bbr->previous_probe_too_high());
  }
}

TEST(Bbr3LossTest, NextProbeStopsAtTheBoundAndRefillsAtTheFollowingRound) {
  auto bbr = make_bbr3();
  Flow flow(*bbr);
  reach_probe_up(*bbr, flow);
  lose_the_last_of_ten(flow);
  flow.ack_all();
  ASSERT_TRUE(bbr->previous_probe_too_high());
  ASSERT_NE(bbr->long_term_inflight(), UNSET);

  // The next probe: Refill, then Up at its round start.
  bool cruised = false;
  bool refilled = false;
  for (int i = 0; i < 100 && bbr->state() != BbrState::probe_bw(ProbeBwSubstate::Up); ++i) {
    round_trip(flow, 10);
    // Down keeps the window within the bound; Cruise leaves headroom below it.
    const std::uint64_t bound = bbr->long_term_inflight();
    if (bbr->state() == BbrState::probe_bw(ProbeBwSubstate::Down)) {
      EXPECT_LE(bbr->window(), bound);
    } else if (bbr->state() == BbrState::probe_bw(ProbeBwSubstate::Cruise)) {
      cruised = true;
      EXPECT_EQ(bbr->window(), bound - std::max<std::uint64_t>(1'200, bound * 15 / 100));
    }
    refilled = refilled || bbr->state() == BbrState::probe_bw(ProbeBwSubstate::Refill);
  }
  ASSERT_TRUE(cruised);
  ASSERT_TRUE(refilled);
  ASSERT_EQ(bbr->state(), BbrState::probe_bw(ProbeBwSubstate::Up));

  // The last probe was too high and inflight has reached the bound again: stop at once.
  round_trip(flow, 10);
  EXPECT_GE(12'000u, bbr->long_term_inflight());
  EXPECT_EQ(bbr->state(), BbrState::probe_bw(ProbeBwSubstate::Down));
  EXPECT_EQ(bbr->probe_phase(), ProbePhase::ProbeStopping);
  EXPECT_FALSE(bbr->previous_probe_too_high());

  // That stop was not itself too high: refill at the next round start, without waiting.
  round_trip(flow, 10);
  EXPECT_EQ(bbr->state(), BbrState::probe_bw(ProbeBwSubstate::Refill));
  EXPECT_EQ(bbr->probe_phase(), ProbePhase::Refilling);
  EXPECT_EQ(bbr->pacing_gain(), 1.0);
  EXPECT_EQ(bbr->cwnd_gain(), 2.0);
}

TEST(Bbr3LossTest, UndoOfAProbeUpCutWaitsOutProbeRtt) {
  auto bbr = make_bbr3();
  Flow flow(*bbr);
  reach_probe_up(*bbr, flow);
  lose_the_last_of_ten(flow);
  ASSERT_EQ(bbr->undo_target(), UndoTarget::ProbeUpCut);
  // Six seconds without a lower RTT: ProbeRTT.
  flow.ack_all();
  flow.advance(6s);
  round_trip(flow, 10);
  ASSERT_EQ(bbr->state(), BbrState::probe_rtt());
  bbr->on_spurious_congestion_event();
  EXPECT_EQ(bbr->state(), BbrState::probe_rtt());
  EXPECT_EQ(bbr->undo_target(), UndoTarget::None);
  EXPECT_LE(bbr->window(), std::max<std::uint64_t>(bbr->minimum_window(), 6'000));
}

TEST(Bbr3LossTest, PersistentCongestionDropsToFourSegmentsAndUndoRestores) {
  auto bbr = make_bbr3();
  Flow flow(*bbr);
  testing::fill_pipe(*bbr, flow);
  const std::uint64_t before = bbr->window();
  ASSERT_GT(before, 4'800u);
  bbr->on_congestion_event(flow.now(), flow.now(), /*persistent=*/true, false, 0, 0, SpaceId::Data,
                           LostPacketRecord{});
  EXPECT_EQ(bbr->window(), 4'800u);
  bbr->on_spurious_congestion_event();
  EXPECT_GE(bbr->window(), before);
}

TEST(Bbr3LossTest, EcnMarkAddsNoLossButJudgesTheProbe) {
  auto bbr = make_bbr3();
  Flow flow(*bbr);
  testing::fill_pipe(*bbr, flow);
  for (int i = 0; i < 100 && bbr->state() != BbrState::probe_bw(ProbeBwSubstate::Refill); ++i) round_trip(flow, 10);
  ASSERT_EQ(bbr->state(), BbrState::probe_bw(ProbeBwSubstate::Refill));

  // A loss while refilling is not judged (no probe samples yet) ...
  const std::uint64_t first = flow.send(10);
  const Flow::Sent marked = flow.outstanding().at(first);  // sent before the loss
  flow.advance(100ms);
  flow.lose({first + 5});
  flow.ack_all();
  ASSERT_EQ(bbr->state(), BbrState::probe_bw(ProbeBwSubstate::Up));
  const std::uint64_t lost = bbr->lost();

  // ... but an ECN mark on a packet sent before it shows the loss since that send.
  bbr->on_congestion_event(flow.now(), marked.time, false, /*ecn=*/true, 0, first, SpaceId::Data,
                           LostPacketRecord{marked.time, marked.snapshot, first, marked.size, SpaceId::Data});
  EXPECT_EQ(bbr->lost(), lost);
  EXPECT_EQ(bbr->state(), BbrState::probe_bw(ProbeBwSubstate::Down));
  EXPECT_EQ(bbr->undo_target(), UndoTarget::ProbeUpCut);
  EXPECT_NE(bbr->long_term_inflight(), UNSET);
}

TEST(Bbr3LossTest, LossyRoundSetsShortTermBoundsOutsideProbing) {
  auto bbr = make_bbr3();
  Flow flow(*bbr);
  testing::fill_pipe(*bbr, flow);
  ASSERT_EQ(bbr->state(), BbrState::probe_bw(ProbeBwSubstate::Cruise));
  const double max_bandwidth = static_cast<double>(bbr->max_bandwidth());
  const std::uint64_t cwnd = bbr->window();
  const std::uint64_t first = flow.send(10);
  flow.advance(100ms);
  flow.lose({first});
  flow.ack_all();
  EXPECT_GE(bbr->short_term_bandwidth(), 0.7 * max_bandwidth);
  EXPECT_LE(bbr->short_term_bandwidth(), max_bandwidth);
  EXPECT_GE(bbr->short_term_inflight(), static_cast<std::uint64_t>(0.7 * static_cast<double>(cwnd)));
  EXPECT_LT(bbr->short_term_inflight(), UNSET);
  EXPECT_LE(bbr->window(), std::max(bbr->short_term_inflight(), bbr->minimum_window()));
}

// Diagnostics -------------------------------------------------------------------------------

class ModelEventsTest : public ::testing::Test {
 protected:
  log_capture::LogCapture capture_{"warn,veltra_proto::congestion::bbr3::model=debug"};
};

TEST_F(ModelEventsTest, RoundsAndLossBoundsAreLoggedWithTheirFields) {
  auto bbr = make_bbr3();
  Flow flow(*bbr);
  reach_probe_up(*bbr, flow);
  lose_the_last_of_ten(flow);
  flow.ack_all();
  // A lossy round in Down applies the short-term bounds.
  const std::uint64_t next = flow.send(10);
  flow.advance(100ms);
  flow.lose({next});
  flow.ack_all();

  const auto rounds = capture_.of("BBRv3 model round");
  ASSERT_FALSE(rounds.empty());
  const std::vector<std::string> round_fields = {
      "controller_instance_id", "state", "round", "delivered_bytes", "lost_bytes", "inflight_bytes", "cwnd_bytes",
      "extra_acked_bytes", "extra_acked_delivered_bytes", "max_inflight_bytes", "offload_budget_bytes",
      "pacing_bytes_per_second", "bandwidth_bytes_per_second", "max_bandwidth_bytes_per_second",
      "short_term_bandwidth_bytes_per_second", "min_rtt_us", "long_term_inflight_bytes",
      "short_term_inflight_bytes", "app_limited_until_bytes", "sample_app_limited", "sample_rtt_us",
      "sample_delivery_bytes_per_second", "sample_lost_bytes", "sample_send_inflight_bytes"};
  EXPECT_EQ(rounds.front().names(), round_fields);

  const auto bounds = capture_.of("BBRv3 loss inflight bound");
  ASSERT_EQ(bounds.size(), 1u);
  EXPECT_EQ(bounds.front().names(),
            (std::vector<std::string>{"controller_instance_id", "state", "round", "space", "packet_number",
                                      "packet_bytes", "packet_age_us", "send_inflight_bytes", "send_lost_bytes",
                                      "cumulative_lost_bytes", "loss_sample_bytes", "loss_prefix_inflight_bytes",
                                      "sample_app_limited", "target_inflight_bytes", "previous_bound_bytes",
                                      "resulting_bound_bytes"}));

  const auto short_term = capture_.of("BBRv3 short-term loss bound");
  ASSERT_FALSE(short_term.empty());
  EXPECT_EQ(short_term.front().names(),
            (std::vector<std::string>{
                "controller_instance_id", "state", "round", "delivered_bytes", "maximum_bandwidth_bytes_per_second",
                "latest_bandwidth_bytes_per_second", "latest_inflight_bytes", "previous_bandwidth_bytes_per_second",
                "resulting_bandwidth_bytes_per_second", "previous_inflight_bytes", "resulting_inflight_bytes",
                "cwnd_limited", "sample_delivered_bytes", "sample_interval_us", "sample_send_elapsed_us",
                "sample_ack_elapsed_us", "sample_packet_number", "sample_packet_space", "sample_app_limited"}));
}

TEST_F(ModelEventsTest, NothingIsLoggedBelowDebug) {
  platform::log::set_filter(*platform::log::Filter::parse("warn"));
  auto bbr = make_bbr3();
  Flow flow(*bbr);
  reach_probe_up(*bbr, flow);
  EXPECT_TRUE(capture_.events().empty());
}

}  // namespace
}  // namespace veltra_proto::congestion
