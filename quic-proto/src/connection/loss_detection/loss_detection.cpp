/*
 * Decides which sent packets count as lost, either by elapsed time or by how far acknowledgements
 * have moved past them. thresholds_for turns the RTT and the settings into limits, and
 * scan_for_losses applies such limits to one packet space, which it leaves unchanged, and reports
 * its findings in a LossScan. pto_backoff stands apart and only stretches a timeout base. No state
 * is kept between calls.
 */
#include "veltra_proto/connection/loss_detection/loss_detection.hpp"

#include <algorithm>
#include <chrono>

#include "congestion/arith.hpp"

namespace veltra_proto::connection::loss_detection {

namespace loss_detection_detail {

constexpr Duration TIMER_GRANULARITY = std::chrono::milliseconds(1);

// d × factor for a non-negative factor, saturating; NaN counts as 0.
Duration scale(Duration d, float factor) {
  const double scaled = static_cast<double>(d.count()) * static_cast<double>(factor);
  if (!(scaled > 0.0)) return Duration::zero();
  // Converting an out-of-range double to an integer is undefined, so the limit is tested before
  // the cast.
  if (scaled >= static_cast<double>(Duration::max().count())) return Duration::max();
  return Duration(static_cast<Duration::rep>(scaled));
}

}  // namespace loss_detection_detail

LossThresholds thresholds_for(const paths::RttEstimator& rtt,
                              const std::optional<lost_packets::AdaptiveLossRecovery>& recovery,
                              const TransportConfig& config) {
  using loss_detection_detail::TIMER_GRANULARITY;
  if (recovery) {
    const Duration base = rtt.loss_rtt();
    return {recovery->loss_delay(base), recovery->packet_threshold(), base};
  }
  const Duration base = std::max(rtt.latest(), rtt.get());
  return {std::max(loss_detection_detail::scale(base, config.time_threshold()), TIMER_GRANULARITY),
          config.packet_threshold(), base};
}

Duration pto_backoff(Duration base, std::uint32_t pto_count) {
  // The cap keeps the shift bounded; a count of 3, if below the cap, multiplies the base by 8.
  const std::uint32_t exponent = std::min(pto_count, MAX_PTO_BACKOFF_EXPONENT);
  return congestion::sat_mul(base, Duration::rep{1} << exponent);
}

LossScan scan_for_losses(const spaces::PacketSpace& space, const LossScanInput& input) {
  LossScan scan;
  // Persistent congestion: a run of consecutive lost ack-eliciting packets of the current
  // path, all sent after the first RTT sample, spanning more than the congestion period.
  std::optional<Instant> run_start;
  std::optional<std::uint64_t> previous_lost;
  const bool may_establish = input.due_to_ack && input.first_packet_after_sample.has_value();

  // Relies on ascending packet numbers to stop at largest_acked. The strict bound also keeps the
  // subtraction below from wrapping.
  for (auto it = space.sent_packets.begin(); it != space.sent_packets.end() && it->first < input.largest_acked;
       ++it) {
    const auto& [number, packet] = *it;
    const bool time_reached = congestion::saturating_since(input.now, packet.sent_at) >= input.thresholds.loss_delay;
    // With largest_acked 10 and a threshold of 3, packet 7 is lost by count, while 8 has to wait
    // for its deadline.
    const bool packet_reached = input.largest_acked - number >= input.thresholds.packet_threshold;
    if (!time_reached && !packet_reached) {
      const auto due = congestion::checked_add(packet.sent_at, input.thresholds.loss_delay);
      // The earliest deadline among the surviving packets wins; one that cannot be represented is
      // ignored.
      if (due && (!scan.loss_time || *due < *scan.loss_time)) scan.loss_time = due;
      run_start.reset();
      continue;
    }
    // A lost probe is reported apart and stays out of scan.lost.
    if (input.mtu_probe == number) {
      scan.mtu_probe_lost = true;
      continue;
    }
    scan.lost.push_back({number, time_reached, packet_reached});

    if (!may_establish || !packet.ack_eliciting || !input.epoch.covers(number, packet)) continue;
    // A gap in the numbers means that a packet in between did not qualify, so the run cannot
    // continue across it.
    if (previous_lost && *previous_lost + 1 != number) run_start.reset();
    previous_lost = number;
    if (!run_start) {
      if (std::pair{input.space, number} >= *input.first_packet_after_sample) run_start = packet.sent_at;
    } else if (congestion::saturating_since(packet.sent_at, *run_start) > input.congestion_period) {
      scan.persistent_congestion = true;
    }
  }
  return scan;
}

}  // namespace veltra_proto::connection::loss_detection
