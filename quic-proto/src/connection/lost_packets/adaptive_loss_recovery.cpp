/*
 * Raises the loss thresholds when packets declared lost turn out to have been merely late.
 * learn_spurious_loss filters the evidence, hands it to observe and reports whether anything
 * changed; loss_delay then applies the learned fraction to a later RTT. Learning moves only
 * towards more patience: the packet threshold grows and the shift shrinks.
 */
#include "veltra_proto/connection/lost_packets/adaptive_loss_recovery.hpp"

#include <algorithm>
#include <chrono>

#include "congestion/arith.hpp"
#include "platform/log.hpp"

namespace veltra_proto::connection::lost_packets {

namespace adaptive_loss_detail {

// base + base / 2^shift, saturating; a shift of 63 or more adds nothing.
Duration widened(Duration base, std::uint32_t shift) {
  // A smaller shift means a longer wait: 80 ms becomes 90 ms at shift 3 and 160 ms at shift 0.
  const Duration extra = shift >= 63 ? Duration::zero() : Duration(base.count() >> shift);
  return congestion::sat_add(base, extra);
}

}  // namespace adaptive_loss_detail

std::optional<AdaptiveLossRecovery> AdaptiveLossRecovery::from_config(const TransportConfig& config) {
  const auto fraction = config.adaptive_loss_recovery();
  if (!fraction) return std::nullopt;
  return AdaptiveLossRecovery(config.packet_threshold(), *fraction);
}

void AdaptiveLossRecovery::observe(const SpuriousLossSummary& summary,
                                   std::optional<std::uint64_t> previous_largest_acked, Duration loss_rtt,
                                   Instant now) {
  if (previous_largest_acked && summary.smallest_lost && *previous_largest_acked > *summary.smallest_lost) {
    // One more than the distance seen, since a packet is lost at the threshold itself: 20
    // acknowledged with 14 wrongly lost is a distance of 6 and needs 7.
    packet_threshold_ = std::max(packet_threshold_, *previous_largest_acked - *summary.smallest_lost + 1);
  }
  if (!summary.earliest_sent) return;
  const Duration age = congestion::saturating_since(now, *summary.earliest_sent);
  // Each step doubles the extra part until the delay covers the age. For 80 ms and an age of 115
  // ms, shift 3 gives 90, 2 gives 100 and 1 gives 120, where it stops. Shift 0 limits the delay to
  // twice the RTT.
  while (time_fraction_.shift > 0 && adaptive_loss_detail::widened(loss_rtt, time_fraction_.shift) < age) {
    --time_fraction_.shift;
  }
}

Duration AdaptiveLossRecovery::loss_delay(Duration loss_rtt) const {
  // The 1 ms floor keeps a tiny RTT from giving a near-zero delay.
  const Duration base = std::max<Duration>(loss_rtt, std::chrono::milliseconds(1));
  return adaptive_loss_detail::widened(base, time_fraction_.shift);
}

bool learn_spurious_loss(std::optional<AdaptiveLossRecovery>& recovery, SpaceId space,
                         const SpuriousLossSummary& summary, std::optional<std::uint64_t> previous_largest_acked,
                         Instant now, const paths::RttEstimator& rtt, bool path_challenge_outstanding,
                         Side local_side) {
  if (!summary.earliest_sent || path_challenge_outstanding || !recovery) return false;
  // Copied before observe changes recovery in place, so the comparison below sees the old values.
  const std::uint64_t old_packet_threshold = recovery->packet_threshold();
  const ReorderingTimeFraction old_time_fraction = recovery->time_fraction();
  recovery->observe(summary, previous_largest_acked, rtt.loss_rtt(), now);
  if (recovery->packet_threshold() == old_packet_threshold && recovery->time_fraction() == old_time_fraction) {
    return false;
  }
  VLOG_DEBUG(LOSS_EVIDENCE_LOG_TARGET, "adaptive_loss_thresholds_updated", {"local_side", debug_name(local_side)},
             {"space", debug_name(space)}, {"old_packet_threshold", old_packet_threshold},
             {"packet_threshold", recovery->packet_threshold()}, {"old_time_fraction", debug_string(old_time_fraction)},
             {"time_fraction", debug_string(recovery->time_fraction())});
  return true;
}

}  // namespace veltra_proto::connection::lost_packets
