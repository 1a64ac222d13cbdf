// The quantities BBRv3 derives from its model: BDP, offload budget, inflight targets, the
// pacing rate, the send quantum and the congestion window.

#include <algorithm>

#include "congestion/arith.hpp"
#include "veltra_proto/congestion/bbr3.hpp"

namespace veltra_proto::congestion {

std::uint64_t Bbr3::compute_bdp() {
  if (!s_.min_rtt) return s_.initial_window;
  s_.bdp = round_to_u64(seconds(*s_.min_rtt) * s_.bandwidth);
  return s_.bdp;
}

std::uint64_t Bbr3::compute_offload_budget() {
  // Room for one send quantum plus what the peer may hold back before acknowledging.
  const std::uint64_t ack_delay_bytes =
      round_to_u64(seconds(s_.peer_max_ack_delay) * static_cast<double>(s_.max_bandwidth));
  s_.offload_budget =
      sat_add(s_.send_quantum, std::min(ack_delay_bytes, sat_mul(s_.ack_eliciting_threshold, s_.mss)));
  return s_.offload_budget;
}

std::uint64_t Bbr3::inflight_target() {
  const std::uint64_t bdp = compute_bdp();
  const std::uint64_t offload = compute_offload_budget();
  std::uint64_t target = std::max({bdp, offload, s_.minimum_window});
  if (s_.state.is(ProbeBwSubstate::Up)) target = sat_add(target, 2 * s_.mss);
  return target;
}

std::optional<std::uint64_t> Bbr3::inflight_with_headroom() const {
  if (s_.long_term_inflight == INFLIGHT_UNSET) return std::nullopt;
  const std::uint64_t headroom =
      std::max(s_.mss, float_to_u64(HEADROOM * static_cast<double>(s_.long_term_inflight)));
  if (headroom > s_.long_term_inflight) return s_.minimum_window;
  return std::max(s_.long_term_inflight - headroom, s_.minimum_window);
}

std::uint64_t Bbr3::probe_rtt_window() {
  const std::uint64_t target =
      s_.min_rtt ? float_to_u64(static_cast<double>(compute_bdp()) * probe_rtt_cwnd_gain()) : s_.initial_window;
  return std::max(target, s_.minimum_window);
}

void Bbr3::set_pacing_rate_with_gain(double gain) {
  if (!s_.pacing_rate_from_rtt && s_.min_rtt) {
    // The first RTT replaces the nominal 1 ms of the initial pacing rate.
    const double rtt = std::max(seconds(*s_.min_rtt), 1e-6);
    s_.pacing_rate = static_cast<double>(s_.initial_window) * startup_gain() / rtt;
    s_.pacing_rate_from_rtt = true;
  }
  const double rate = (100.0 - margin_percent()) * gain * s_.bandwidth / 100.0;
  if (s_.filled_pipe || rate > s_.pacing_rate) s_.pacing_rate = rate;
}

void Bbr3::update_send_quantum() {
  // About a millisecond of data, between two segments and 64 KiB.
  const std::uint64_t one_ms = std::min(float_to_u64(s_.pacing_rate * 0.001), MAX_SEND_QUANTUM);
  s_.send_quantum = std::max(one_ms, 2 * s_.mss);
}

void Bbr3::set_cwnd(std::uint64_t newly_acked) {
  const std::uint64_t target = s_.min_rtt
                                   ? float_to_u64(static_cast<double>(compute_bdp()) * s_.cwnd_gain)
                                   : s_.initial_window;
  const std::uint64_t offload = compute_offload_budget();
  s_.max_inflight = std::max({sat_add(target, s_.extra_acked), offload, s_.minimum_window});
  if (s_.state.is(ProbeBwSubstate::Up)) s_.max_inflight = sat_add(s_.max_inflight, 2 * s_.mss);

  const std::uint64_t grown = sat_add(s_.cwnd, newly_acked);
  if (s_.filled_pipe) {
    s_.cwnd = std::min(grown, s_.max_inflight);
  } else if (s_.cwnd < s_.max_inflight || s_.delivered < s_.initial_window) {
    s_.cwnd = grown;
  }
  s_.cwnd = std::max(s_.cwnd, s_.minimum_window);

  if (s_.state.mode == BbrMode::ProbeRtt) s_.cwnd = std::min(s_.cwnd, probe_rtt_window());

  // Bound the window by the model's inflight limits.
  std::uint64_t cap = U64_MAX;
  if (s_.state.mode == BbrMode::ProbeRtt || s_.state.is(ProbeBwSubstate::Cruise)) {
    cap = inflight_with_headroom().value_or(U64_MAX);
  } else if (s_.state.is_probe_bw()) {
    cap = s_.long_term_inflight;
  }
  cap = std::max(std::min(cap, s_.short_term_inflight), s_.minimum_window);
  s_.cwnd = std::min(s_.cwnd, cap);
}

}  // namespace veltra_proto::congestion
