// BBRv3's response to loss and ECN marks, and the undo of a response that proved spurious.

#include <algorithm>
#include <cmath>

#include "platform/log.hpp"

#include "congestion/arith.hpp"
#include "veltra_proto/congestion/bbr3.hpp"

namespace veltra_proto::congestion {

bool Bbr3::on_packet_lost(const LostPacketRecord& record, Instant now) {
  s_.lost = sat_add(s_.lost, record.size);
  s_.bytes_in_flight = sat_sub(s_.bytes_in_flight, record.size);
  process_lost_packet(record, now);
  return record.snapshot && record.snapshot->round_count >= s_.oldest_usable_round;
}

void Bbr3::on_congestion_event(Instant now, Instant, bool persistent_congestion, bool ecn,
                               std::uint64_t lost_bytes, std::uint64_t, SpaceId,
                               const LostPacketRecord& record) {
  // Loss-based events were handled packet by packet in on_packet_lost; an ECN mark is
  // treated as the loss of the marked packet.
  if (ecn) {
    s_.lost = sat_add(s_.lost, lost_bytes);
    if (record.send_time) process_lost_packet(record, now);
  }
  if (persistent_congestion) {
    save_undo_state();
    s_.cwnd = s_.minimum_window;
  }
}

void Bbr3::save_undo_state() {
  s_.prior_cwnd = s_.state.mode == BbrMode::ProbeRtt ? std::max(s_.prior_cwnd, s_.cwnd) : s_.cwnd;
  s_.undo = LossUndoState{
      .target = UndoTarget::None,
      .previous_probe_too_high = s_.previous_probe_too_high,
      .short_term_bandwidth = s_.short_term_bandwidth,
      .short_term_inflight = s_.short_term_inflight,
      .long_term_inflight = s_.long_term_inflight,
  };
}

void Bbr3::process_lost_packet(const LostPacketRecord& packet, Instant now) {
  if (!packet.snapshot || packet.snapshot->round_count < s_.oldest_usable_round) return;
  const DeliverySnapshot& snap = *packet.snapshot;

  // A loss episode starts with the first loss of a packet sent after the previous start.
  if (!s_.loss_episode_start || (packet.send_time && *packet.send_time > *s_.loss_episode_start)) {
    save_undo_state();
    s_.loss_episode_start = now;
    s_.loss_episode_round = s_.round_count;
    s_.in_loss_episode = true;
  }
  if (!s_.loss_in_round) {
    s_.loss_round_delivered = s_.delivered;
    s_.loss_in_round = true;
  }
  // Consecutive packet numbers in one space are one loss event.
  const bool continues = s_.last_lost_packet && s_.last_lost_packet->space == packet.space &&
                         s_.last_lost_packet->packet_number != U64_MAX &&
                         packet.packet_number == s_.last_lost_packet->packet_number + 1;
  if (!continues) s_.loss_events_in_round = sat_add(s_.loss_events_in_round, 1);
  s_.last_lost_packet = LostPacketId{packet.space, packet.packet_number};

  // Inflight too high: only while a bandwidth probe is being judged.
  if (!s_.bandwidth_probe_samples || !s_.sample) return;
  RateSample& rs = *s_.sample;
  rs.in_flight_at_send = snap.bytes_in_flight;
  rs.lost = sat_sub(s_.lost, snap.lost);
  rs.app_limited = snap.app_limited;
  if (!is_inflight_too_high(rs)) return;

  // Estimate the inflight at which losses crossed the threshold, as if they grew linearly
  // over the packets in flight before this one.
  const std::uint64_t loss_sample = rs.lost;
  const double prev_inflight = static_cast<double>(sat_sub(rs.in_flight_at_send, packet.size));
  const double prev_lost = static_cast<double>(sat_sub(rs.lost, packet.size));
  const std::uint64_t inflight_at_loss =
      float_to_u64(prev_inflight + (LOSS_THRESHOLD * prev_inflight - prev_lost) / (1.0 - LOSS_THRESHOLD));
  rs.in_flight_at_send = inflight_at_loss;

  s_.bandwidth_probe_samples = false;
  s_.previous_probe_too_high = true;
  s_.stopped_risky_probe = false;

  const std::uint64_t previous_bound = s_.long_term_inflight;
  const std::uint64_t target_inflight = std::min(s_.cwnd, s_.bdp);
  if (!snap.app_limited) {
    s_.long_term_inflight =
        std::max(inflight_at_loss, float_to_u64(BETA * static_cast<double>(target_inflight)));
  }
  if (s_.state.is(ProbeBwSubstate::Up)) {
    if (s_.undo) s_.undo->target = UndoTarget::ProbeUpCut;
    start_probe_bw_down(now);
  }

  if (platform::log::enabled(LOG_TARGET, platform::log::Level::Debug)) {
    log_loss_inflight_bound(packet, now, loss_sample, inflight_at_loss, target_inflight, previous_bound);
  }
}

void Bbr3::apply_short_term_bounds() {
  const double previous_bandwidth =
      std::isinf(s_.short_term_bandwidth) ? static_cast<double>(s_.max_bandwidth) : s_.short_term_bandwidth;
  const std::uint64_t previous_inflight =
      s_.short_term_inflight == SHORT_TERM_UNSET ? s_.cwnd : s_.short_term_inflight;
  s_.short_term_bandwidth = std::max(s_.latest_bandwidth, BETA * previous_bandwidth);
  s_.short_term_inflight =
      std::max(s_.latest_inflight, float_to_u64(BETA * static_cast<double>(previous_inflight)));
  if (platform::log::enabled(LOG_TARGET, platform::log::Level::Debug)) {
    log_short_term_bound(previous_bandwidth, previous_inflight);
  }
}

void Bbr3::check_startup_high_loss() {
  if (!s_.loss_round_start || !s_.in_loss_episode || s_.round_count <= s_.loss_episode_round) return;
  if (s_.loss_events_in_round < STARTUP_FULL_LOSS_COUNT || !s_.sample) return;
  const RateSample& rs = *s_.sample;
  if (!is_inflight_too_high(rs)) return;
  if (s_.undo) s_.undo->target = UndoTarget::StartupExit;
  s_.long_term_inflight = std::max({rs.delivered, s_.bdp, s_.latest_inflight});
  s_.filled_pipe = true;
  s_.full_bandwidth_now = true;
}

void Bbr3::on_spurious_congestion_event() {
  s_.cwnd = std::max(s_.cwnd, s_.prior_cwnd);
  if (s_.state.mode == BbrMode::ProbeRtt) s_.cwnd = std::min(s_.cwnd, probe_rtt_window());

  s_.full_bandwidth_now = false;
  s_.full_bandwidth = 0.0;
  s_.full_bandwidth_count = 0;
  s_.stopped_risky_probe = false;
  if (!s_.undo) return;

  LossUndoState& saved = *s_.undo;
  s_.previous_probe_too_high = saved.previous_probe_too_high;
  // Unset bounds are the largest values, so they stay unset.
  s_.short_term_bandwidth = std::max(s_.short_term_bandwidth, saved.short_term_bandwidth);
  s_.short_term_inflight = std::max(s_.short_term_inflight, saved.short_term_inflight);
  s_.long_term_inflight = std::max(s_.long_term_inflight, saved.long_term_inflight);

  const UndoTarget target = saved.target;
  saved.target = UndoTarget::None;
  if (target == UndoTarget::StartupExit && s_.state.mode != BbrMode::Startup) {
    s_.filled_pipe = false;
    if (s_.state.mode != BbrMode::ProbeRtt) {
      s_.state = BbrState::startup();
      s_.pacing_gain = startup_gain();
      s_.cwnd_gain = base_cwnd_gain();
    }
  } else if (target == UndoTarget::ProbeUpCut && !s_.state.is(ProbeBwSubstate::Up) &&
             s_.state.mode != BbrMode::ProbeRtt) {
    start_probe_bw_refill();
  }
}

}  // namespace veltra_proto::congestion
