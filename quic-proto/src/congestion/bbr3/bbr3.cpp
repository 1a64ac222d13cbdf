// Construction, sending and acknowledgement processing of BBRv3.

#include "veltra_proto/congestion/bbr3.hpp"

#include <algorithm>

#include "congestion/arith.hpp"
#include "platform/random.hpp"

namespace veltra_proto::congestion {

namespace {

std::array<std::uint8_t, 16> seed_for(const Bbr3Config& config) {
  return config.seed ? *config.seed : platform::random_array<16>();
}

}  // namespace

std::unique_ptr<Controller> Bbr3Config::build(Instant now, std::uint16_t current_mtu) const {
  auto shared = weak_from_this().lock();
  if (!shared) shared = std::make_shared<const Bbr3Config>(*this);
  return std::make_unique<Bbr3>(std::move(shared), now, current_mtu);
}

std::string_view to_string(BbrState state) {
  switch (state.mode) {
    case BbrMode::Startup: return "Startup";
    case BbrMode::Drain: return "Drain";
    case BbrMode::ProbeRtt: return "ProbeRtt";
    case BbrMode::ProbeBw: break;
  }
  switch (state.substate) {
    case ProbeBwSubstate::Down: return "ProbeBw(Down)";
    case ProbeBwSubstate::Cruise: return "ProbeBw(Cruise)";
    case ProbeBwSubstate::Refill: return "ProbeBw(Refill)";
    case ProbeBwSubstate::Up: return "ProbeBw(Up)";
  }
  return "ProbeBw";
}

Bbr3::Bbr3(std::shared_ptr<const Bbr3Config> config, Instant, std::uint16_t current_mtu)
    : config_(std::move(config)), rng_(seed_for(*config_)) {
  reset(current_mtu);
}

void Bbr3::reset(std::uint16_t mtu) {
  s_ = State{};
  s_.mss = std::clamp<std::uint64_t>(mtu, MIN_MSS, MAX_MSS);
  s_.minimum_window = 4 * s_.mss;
  s_.initial_window = config_->initial_window;
  s_.send_quantum = 2 * s_.mss;
  s_.cwnd = s_.initial_window;
  s_.pacing_rate = static_cast<double>(s_.initial_window) / 0.001 * startup_gain();
  s_.pacing_gain = startup_gain();
  s_.cwnd_gain = base_cwnd_gain();
}

void Bbr3::on_path_change(Instant) {
  rng_ = bbr3::Pcg32(seed_for(*config_));
  reset(static_cast<std::uint16_t>(s_.mss));
}

double Bbr3::startup_gain() const { return config_->startup_pacing_gain.value_or(Bbr3Config::DEFAULT_STARTUP_PACING_GAIN); }
double Bbr3::cruise_gain() const { return config_->cruise_pacing_gain.value_or(Bbr3Config::DEFAULT_CRUISE_PACING_GAIN); }
double Bbr3::probe_down_gain() const {
  return config_->probe_down_pacing_gain.value_or(Bbr3Config::DEFAULT_PROBE_DOWN_PACING_GAIN);
}
double Bbr3::probe_up_gain() const { return config_->probe_up_pacing_gain.value_or(Bbr3Config::DEFAULT_PROBE_UP_PACING_GAIN); }
double Bbr3::probe_up_cwnd_gain() const { return config_->probe_up_cwnd_gain.value_or(Bbr3Config::DEFAULT_PROBE_UP_CWND_GAIN); }
double Bbr3::probe_rtt_cwnd_gain() const {
  return config_->probe_rtt_cwnd_gain.value_or(Bbr3Config::DEFAULT_PROBE_RTT_CWND_GAIN);
}
double Bbr3::drain_gain() const { return config_->drain_pacing_gain.value_or(Bbr3Config::DEFAULT_DRAIN_PACING_GAIN); }
double Bbr3::margin_percent() const {
  return config_->pacing_margin_percent.value_or(Bbr3Config::DEFAULT_PACING_MARGIN_PERCENT);
}
double Bbr3::base_cwnd_gain() const { return config_->cwnd_gain.value_or(Bbr3Config::DEFAULT_CWND_GAIN); }

PacingDecision Bbr3::pacing_decision() const {
  const std::uint64_t rate = round_to_u64(s_.pacing_rate);
  return rate != 0 ? PacingDecision::rate(rate) : PacingDecision::window();
}

ControllerReadings Bbr3::metrics() const {
  ControllerReadings readings;
  readings.congestion_window = s_.cwnd;
  readings.pacing_rate = sat_mul(round_to_u64(s_.pacing_rate), 8);
  if (s_.max_bandwidth > 0) readings.bandwidth = round_to_u64(static_cast<double>(s_.max_bandwidth) * 8.0);
  readings.send_quantum = s_.send_quantum;
  return readings;
}

void Bbr3::on_app_limited(std::uint64_t bytes_in_flight) {
  if (bytes_in_flight < s_.cwnd) s_.app_limited_until = std::max<std::uint64_t>(sat_add(s_.delivered, bytes_in_flight), 1);
}

void Bbr3::on_mtu_update(std::uint16_t mtu) {
  s_.mss = std::clamp<std::uint64_t>(mtu, MIN_MSS, MAX_MSS);
  s_.minimum_window = 4 * s_.mss;
  update_send_quantum();
  set_cwnd(0);
}

void Bbr3::on_ack_frequency_update(std::uint64_t ack_eliciting_threshold, Duration max_ack_delay) {
  s_.ack_eliciting_threshold = ack_eliciting_threshold;
  s_.peer_max_ack_delay = max_ack_delay;
}

void Bbr3::on_packet_discarded(std::uint16_t size, std::uint64_t, SpaceId) {
  s_.bytes_in_flight = sat_sub(s_.bytes_in_flight, size);
}

std::optional<DeliverySnapshot> Bbr3::on_packet_sent(Instant now, std::uint16_t size, std::uint64_t, SpaceId) {
  if (s_.bytes_in_flight == 0 && s_.app_limited_until != 0) {
    // Restarting from idle: the ACK aggregation estimate starts over, and pacing resumes at
    // the estimated bandwidth rather than a probing or draining gain.
    s_.idle_restart = true;
    s_.extra_acked_interval_start = now;
    s_.extra_acked_delivered = 0;
    if (s_.state.mode == BbrMode::ProbeRtt && s_.probe_rtt_round_done) check_probe_rtt_done(now);
    if (s_.state.is_probe_bw()) set_pacing_rate_with_gain(1.0);
  }
  if (s_.bytes_in_flight == 0) {
    s_.delivered_time = now;
    s_.first_sent_time = now;
  }
  s_.bytes_in_flight = sat_add(s_.bytes_in_flight, size);
  return DeliverySnapshot{
      .delivered_time = s_.delivered_time.value_or(now),
      .first_sent_time = s_.first_sent_time.value_or(now),
      .delivered = s_.delivered,
      .bytes_in_flight = s_.bytes_in_flight,
      .lost = s_.lost,
      .round_count = s_.round_count,
      .app_limited = s_.app_limited_until != 0,
  };
}

void Bbr3::on_ack(Instant now, Instant sent, std::uint64_t bytes, std::uint64_t packet_number, SpaceId space,
                  bool, Duration, const std::optional<DeliverySnapshot>& snapshot) {
  if (s_.loss_episode_start && sent > *s_.loss_episode_start) {
    // A packet sent after the loss episode began got through: the episode is over.
    s_.cwnd = std::max(s_.cwnd, s_.prior_cwnd);
    s_.in_loss_episode = false;
  }
  s_.delivered = sat_add(s_.delivered, bytes);
  s_.delivered_time = now;
  s_.newly_acked = sat_add(s_.newly_acked, bytes);

  // Packets sent about ten rounds ago or earlier say nothing about the path now.
  if (!snapshot || snapshot->round_count < s_.oldest_usable_round) return;
  if (s_.sample_taken_this_ack) {
    const RateSample& old = *s_.sample;
    const bool newer = sent > old.send_time ||
                       (sent == old.send_time && space == old.space && packet_number > old.packet_number);
    if (!newer) return;
  }
  s_.sample = RateSample{
      .interval = Duration::zero(),
      .send_elapsed = saturating_since(sent, snapshot->first_sent_time),
      .ack_elapsed = saturating_since(now, snapshot->delivered_time),
      .rtt = saturating_since(now, sent),
      .send_time = sent,
      .delivered_time = snapshot->delivered_time,
      .first_sent_time = snapshot->first_sent_time,
      .prior_delivered = snapshot->delivered,
      .in_flight_at_send = snapshot->bytes_in_flight,
      .packet_number = packet_number,
      .space = space,
      .size = bytes,
      .lost = sat_sub(s_.lost, snapshot->lost),
      .app_limited = snapshot->app_limited,
      .delivered = 0,
      .delivery_rate = 0.0,
      .valid = false,
  };
  s_.sample_taken_this_ack = true;
  s_.first_sent_time = sent;
}

void Bbr3::on_end_acks(Instant now, std::uint64_t bytes_in_flight, bool app_limited,
                       std::optional<std::uint64_t> largest_acked, SpaceId) {
  const BbrState entry_state = s_.state;

  // 1. In-flight bytes, application-limited marks and the usable-round horizon.
  s_.bytes_in_flight = bytes_in_flight;
  if (largest_acked) {
    if (s_.app_limited_until != 0 && s_.delivered > s_.app_limited_until) {
      s_.app_limited_until = 0;
    } else if (app_limited) {
      s_.app_limited_until = std::max<std::uint64_t>(sat_add(s_.delivered, bytes_in_flight), 1);
    }
  }
  s_.oldest_usable_round = s_.next_oldest_usable_round;
  s_.next_oldest_usable_round = sat_sub(s_.round_count, 10);

  // 2. Without a new rate sample the ACK changes nothing more.
  const std::uint64_t newly_acked = s_.newly_acked;
  s_.newly_acked = 0;
  if (!s_.sample_taken_this_ack) return;
  s_.sample_taken_this_ack = false;
  RateSample& rs = *s_.sample;

  // 3. Finish the sample: the slower of the send and ack rates bounds the delivery rate.
  rs.interval = std::max(rs.send_elapsed, rs.ack_elapsed);
  rs.delivered = sat_sub(s_.delivered, rs.prior_delivered);
  const Duration shortest = s_.min_rtt ? std::min(*s_.min_rtt, rs.rtt) : rs.rtt;
  if (rs.interval >= shortest && rs.interval.count() > 0) {
    rs.delivery_rate = static_cast<double>(rs.delivered) / seconds(rs.interval);
    rs.valid = true;
  }

  // 4. Latest signals, per loss round.
  s_.loss_round_start = false;
  s_.latest_bandwidth = std::max(s_.latest_bandwidth, rs.delivery_rate);
  s_.latest_inflight = std::max(s_.latest_inflight, rs.delivered);
  if (rs.prior_delivered >= s_.loss_round_delivered) {
    s_.loss_round_delivered = s_.delivered;
    s_.loss_round_start = true;
  }

  // 5. Round counting.
  if (rs.prior_delivered >= s_.next_round_delivered) {
    s_.next_round_delivered = s_.delivered;
    s_.cwnd_limited_last_round = s_.cwnd_limited_this_round;
    s_.cwnd_limited_this_round = false;
    s_.round_count = sat_add(s_.round_count, 1);
    s_.rounds_since_bandwidth_probe = sat_add(s_.rounds_since_bandwidth_probe, 1);
    s_.round_start = true;
  } else {
    s_.round_start = false;
  }

  // 6. Max bandwidth: app-limited samples count only when they show more than we knew.
  if (rs.delivery_rate > 0.0 &&
      (rs.delivery_rate >= static_cast<double>(s_.max_bandwidth) || !rs.app_limited)) {
    s_.bandwidth_filter.update_max(s_.cycle_count, round_to_u64(rs.delivery_rate));
    s_.max_bandwidth = s_.bandwidth_filter.best();
  }

  // 7. Short-term bounds at the end of a lossy round.
  if (s_.loss_round_start) {
    const bool probing = s_.state.mode == BbrMode::Startup || s_.state.is(ProbeBwSubstate::Refill) ||
                         s_.state.is(ProbeBwSubstate::Up);
    if (!probing && s_.loss_in_round) apply_short_term_bounds();
    s_.loss_in_round = false;
  }

  // 8. Extra acked: how far ACK aggregation ran ahead of the bandwidth estimate.
  std::uint64_t expected = 0;
  if (s_.extra_acked_interval_start) {
    expected = round_to_u64(s_.bandwidth * seconds(saturating_since(now, *s_.extra_acked_interval_start)));
  }
  if (expected >= s_.extra_acked_delivered) {
    s_.extra_acked_interval_start = now;
    s_.extra_acked_delivered = 0;
    expected = 0;
  }
  s_.extra_acked_delivered = sat_add(s_.extra_acked_delivered, newly_acked);
  const std::uint64_t extra = std::min(sat_sub(s_.extra_acked_delivered, expected), s_.cwnd);
  if (s_.filled_pipe) {
    s_.extra_acked_filter.update_max(s_.round_count, extra);
    s_.extra_acked = s_.extra_acked_filter.best();
  } else {
    s_.extra_acked = s_.round_start ? extra : std::max(s_.extra_acked, extra);
  }

  // 9. Full bandwidth: three rounds without 25% growth.
  if (!s_.full_bandwidth_now && s_.round_start && !rs.app_limited) {
    if (rs.delivery_rate >= 1.25 * s_.full_bandwidth) {
      s_.full_bandwidth = rs.delivery_rate;
      s_.full_bandwidth_count = 0;
      s_.full_bandwidth_now = false;
    } else {
      s_.full_bandwidth_count = sat_add(s_.full_bandwidth_count, 1);
      s_.full_bandwidth_now = s_.full_bandwidth_count >= 3;
      if (s_.full_bandwidth_now) s_.filled_pipe = true;
    }
  }

  // 10. Startup high-loss exit.
  if (!s_.filled_pipe) {
    check_startup_high_loss();
    if (s_.loss_round_start) {
      s_.loss_events_in_round = 0;
      s_.last_lost_packet.reset();
    }
  }

  // 11, 12. Startup and Drain.
  if (s_.filled_pipe && s_.state.mode == BbrMode::Startup) {
    s_.state = BbrState::drain();
    s_.pacing_gain = drain_gain();
    s_.cwnd_gain = base_cwnd_gain();
    s_.drain_start_round = s_.round_count;
  }
  if (s_.state.mode == BbrMode::Drain &&
      (s_.bytes_in_flight <= inflight_target() || s_.round_count > sat_add(s_.drain_start_round, 3))) {
    start_probe_bw_down(now);
  }

  // 13, 14. The ProbeBW cycle, then the minimum RTT and ProbeRTT.
  if (s_.filled_pipe) update_probe_bw(now, newly_acked);
  update_min_rtt_and_probe_rtt(now);

  // 15. Delivery ends an idle restart; a loss round restarts the latest signals.
  if (rs.delivered > 0) s_.idle_restart = false;
  if (s_.loss_round_start) {
    s_.latest_bandwidth = rs.delivery_rate;
    s_.latest_inflight = rs.delivered;
  }

  // 16. Bandwidth and pacing rate.
  s_.bandwidth = std::min(static_cast<double>(s_.max_bandwidth), s_.short_term_bandwidth);
  set_pacing_rate_with_gain(s_.pacing_gain);
  update_send_quantum();

  // 17. Congestion window.
  set_cwnd(newly_acked);

  // 18. One model record per round and per change of state.
  if (s_.round_start || s_.state != entry_state) log_model_round();
}

}  // namespace veltra_proto::congestion
