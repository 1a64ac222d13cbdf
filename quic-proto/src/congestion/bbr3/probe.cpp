// The BBRv3 state machine after Startup: ProbeBW's four substates with their bandwidth
// probes, and ProbeRTT with its minimum-RTT filter.

#include <algorithm>

#include "congestion/arith.hpp"
#include "veltra_proto/congestion/bbr3.hpp"

namespace veltra_proto::congestion {

void Bbr3::pick_probe_wait() {
  // Randomised so that flows sharing a bottleneck do not probe in lock step.
  s_.rounds_since_bandwidth_probe = rng_.next_bit();
  s_.probe_wait = std::chrono::milliseconds(2000 + rng_.uniform_inclusive(1000));
  s_.reno_round_limit = 62 + rng_.next_bit();
}

void Bbr3::start_probe_bw_down(Instant now) {
  s_.loss_in_round = false;
  s_.latest_bandwidth = 0.0;
  s_.latest_inflight = 0;
  s_.probe_up_count = U64_MAX;
  pick_probe_wait();
  s_.cycle_stamp = now;
  s_.probe_phase = ProbePhase::ProbeStopping;
  s_.state = BbrState::probe_bw(ProbeBwSubstate::Down);
  s_.next_round_delivered = s_.delivered;
  s_.pacing_gain = probe_down_gain();
  s_.cwnd_gain = base_cwnd_gain();
}

void Bbr3::start_probe_bw_refill() {
  s_.short_term_bandwidth = std::numeric_limits<double>::infinity();
  s_.short_term_inflight = SHORT_TERM_UNSET;
  s_.probe_up_rounds = 0;
  s_.probe_up_acked = 0;
  s_.stopped_risky_probe = false;
  s_.probe_phase = ProbePhase::Refilling;
  s_.state = BbrState::probe_bw(ProbeBwSubstate::Refill);
  s_.next_round_delivered = s_.delivered;
  s_.cwnd_gain = base_cwnd_gain();
  s_.pacing_gain = cruise_gain();
}

bool Bbr3::maybe_enter_probe_bw_refill(Instant now) {
  if (!s_.cycle_stamp || now > add_or_same(*s_.cycle_stamp, s_.probe_wait)) {
    start_probe_bw_refill();
    return true;
  }
  // Probe at least as often as a Reno flow with this BDP would grow its window by one
  // segment per round, to coexist with such flows.
  const std::uint64_t target = std::min(s_.cwnd, s_.bdp);
  if (target < s_.mss) return false;
  if (s_.rounds_since_bandwidth_probe >= std::min(s_.reno_round_limit, target / s_.mss)) {
    start_probe_bw_refill();
    return true;
  }
  return false;
}

void Bbr3::raise_inflight_hi_slope() {
  // Grow long-term inflight exponentially per round while probing up.
  const std::uint64_t growth = std::uint64_t{1} << s_.probe_up_rounds;
  s_.probe_up_rounds = std::min<std::uint32_t>(s_.probe_up_rounds + 1, 30);
  s_.probe_up_count = std::max(s_.cwnd / growth, s_.mss);
}

void Bbr3::reset_full_bandwidth() {
  s_.full_bandwidth_now = false;
  s_.full_bandwidth = s_.sample ? s_.sample->delivery_rate : 0.0;
  s_.full_bandwidth_count = 0;
}

void Bbr3::update_probe_bw(Instant now, std::uint64_t newly_acked) {
  const RateSample& rs = *s_.sample;

  // 1. Acknowledgement phase of the probe.
  if (s_.probe_phase == ProbePhase::ProbeStarting && s_.round_start) {
    s_.probe_phase = ProbePhase::ProbeFeedback;
  } else if (s_.probe_phase == ProbePhase::ProbeStopping && s_.round_start) {
    s_.bandwidth_probe_samples = false;
    s_.probe_phase = ProbePhase::Init;
    if (s_.state.is_probe_bw()) {
      // A new probe cycle: the bandwidth filter keeps this cycle and the previous one.
      if (!rs.app_limited) s_.cycle_count = sat_add(s_.cycle_count, 1);
      if (s_.stopped_risky_probe && !s_.previous_probe_too_high) {
        start_probe_bw_refill();
        return;
      }
    }
  }

  // 2. Upper bound adaptation: without too much loss, what was in flight was fine.
  if (!is_inflight_too_high(rs) && s_.long_term_inflight != INFLIGHT_UNSET) {
    if (rs.in_flight_at_send > s_.long_term_inflight) s_.long_term_inflight = rs.in_flight_at_send;
    if (s_.state.is(ProbeBwSubstate::Up) && s_.cwnd_limited_last_round && s_.cwnd >= s_.long_term_inflight) {
      s_.probe_up_acked = sat_add(s_.probe_up_acked, newly_acked);
      if (s_.probe_up_count > 0 && s_.probe_up_acked >= s_.probe_up_count) {
        const std::uint64_t delta = s_.probe_up_acked / s_.probe_up_count;
        s_.long_term_inflight = sat_add(s_.long_term_inflight, sat_mul(delta, s_.mss));
        s_.probe_up_acked %= s_.probe_up_count;
      }
      if (s_.round_start) raise_inflight_hi_slope();
    }
  }

  if (!s_.state.is_probe_bw()) return;

  // 3. By substate.
  bool probe_done = false;
  switch (s_.state.substate) {
    case ProbeBwSubstate::Down: {
      if (maybe_enter_probe_bw_refill(now)) break;
      const auto headroom = inflight_with_headroom();
      if (headroom && s_.bytes_in_flight > *headroom) break;
      if (s_.bytes_in_flight <= inflight_target()) {
        s_.state = BbrState::probe_bw(ProbeBwSubstate::Cruise);
        s_.pacing_gain = cruise_gain();
        s_.cwnd_gain = base_cwnd_gain();
      }
      break;
    }
    case ProbeBwSubstate::Cruise:
      maybe_enter_probe_bw_refill(now);
      break;
    case ProbeBwSubstate::Refill:
      // The pipe is refilled after one round at the cruise rate: start probing up.
      if (s_.round_start) {
        s_.bandwidth_probe_samples = true;
        s_.probe_phase = ProbePhase::ProbeStarting;
        s_.next_round_delivered = s_.delivered;
        reset_full_bandwidth();
        s_.state = BbrState::probe_bw(ProbeBwSubstate::Up);
        s_.pacing_gain = probe_up_gain();
        s_.cwnd_gain = probe_up_cwnd_gain();
        raise_inflight_hi_slope();
      }
      break;
    case ProbeBwSubstate::Up: {
      const std::uint64_t prior_inflight = sat_add(s_.bytes_in_flight, newly_acked);
      if (s_.previous_probe_too_high && prior_inflight >= s_.long_term_inflight) {
        s_.stopped_risky_probe = true;
        probe_done = true;
      } else if (s_.cwnd_limited_last_round && s_.cwnd >= s_.long_term_inflight) {
        // Still growing the window toward the bound: the plateau test starts over.
        reset_full_bandwidth();
      } else if (s_.full_bandwidth_now) {
        probe_done = true;
      }
      break;
    }
  }
  if (probe_done) {
    s_.previous_probe_too_high = false;
    start_probe_bw_down(now);
  }
}

void Bbr3::update_min_rtt_and_probe_rtt(Instant now) {
  const RateSample& rs = *s_.sample;

  // 1-3. Minimum RTT: a 5 s filter for ProbeRTT and a 10 s one for the model.
  s_.probe_rtt_expired = s_.probe_rtt_min_stamp && now > add_or_same(*s_.probe_rtt_min_stamp, PROBE_RTT_INTERVAL);
  if (!s_.probe_rtt_min_delay || rs.rtt < *s_.probe_rtt_min_delay || s_.probe_rtt_expired) {
    s_.probe_rtt_min_delay = rs.rtt;
    s_.probe_rtt_min_stamp = now;
  }
  if (!s_.min_rtt || *s_.probe_rtt_min_delay < *s_.min_rtt || !s_.min_rtt_stamp ||
      now > add_or_same(*s_.min_rtt_stamp, MIN_RTT_FILTER_LENGTH)) {
    s_.min_rtt = s_.probe_rtt_min_delay;
    s_.min_rtt_stamp = s_.probe_rtt_min_stamp;
  }

  // 4. Enter ProbeRTT.
  if (s_.state.mode != BbrMode::ProbeRtt && s_.probe_rtt_expired && !s_.idle_restart) {
    const bool probing = s_.probe_phase == ProbePhase::ProbeStarting ||
                         s_.probe_phase == ProbePhase::ProbeStopping ||
                         s_.probe_phase == ProbePhase::ProbeFeedback;
    if (s_.state.is_probe_bw() && probing && rs.valid && !rs.app_limited) {
      s_.cycle_count = sat_add(s_.cycle_count, 1);
    }
    s_.stopped_risky_probe = false;
    s_.pacing_gain = cruise_gain();
    s_.cwnd_gain = probe_rtt_cwnd_gain();
    s_.prior_cwnd = std::max(s_.prior_cwnd, s_.cwnd);
    s_.probe_rtt_done_stamp.reset();
    s_.probe_phase = ProbePhase::ProbeStopping;
    s_.state = BbrState::probe_rtt();
    s_.next_round_delivered = s_.delivered;
  }

  // 5. In ProbeRTT: hold the window low for 200 ms and at least one round.
  if (s_.state.mode == BbrMode::ProbeRtt) {
    s_.app_limited_until = std::max<std::uint64_t>(sat_add(s_.delivered, s_.bytes_in_flight), 1);
    if (!s_.probe_rtt_done_stamp) {
      if (s_.bytes_in_flight <= probe_rtt_window()) {
        s_.probe_rtt_done_stamp = add_or_same(now, PROBE_RTT_DURATION);
        s_.probe_rtt_round_done = false;
        s_.next_round_delivered = s_.delivered;
      }
    } else if (s_.round_start) {
      s_.probe_rtt_round_done = true;
      check_probe_rtt_done(now);
    } else if (s_.probe_rtt_round_done) {
      check_probe_rtt_done(now);
    }
  }
}

void Bbr3::check_probe_rtt_done(Instant now) {
  if (!s_.probe_rtt_done_stamp || !(now > *s_.probe_rtt_done_stamp)) return;
  s_.probe_rtt_min_stamp = now;
  s_.cwnd = std::max(s_.cwnd, s_.prior_cwnd);
  s_.short_term_bandwidth = std::numeric_limits<double>::infinity();
  s_.short_term_inflight = SHORT_TERM_UNSET;
  if (s_.filled_pipe) {
    start_probe_bw_down(now);
    s_.state = BbrState::probe_bw(ProbeBwSubstate::Cruise);
    s_.probe_phase = ProbePhase::ProbeStopping;
    s_.pacing_gain = cruise_gain();
    s_.cwnd_gain = base_cwnd_gain();
  } else {
    s_.state = BbrState::startup();
    s_.pacing_gain = startup_gain();
    s_.cwnd_gain = base_cwnd_gain();
  }
}

}  // namespace veltra_proto::congestion
