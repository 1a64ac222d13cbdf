#pragma once
// Loss thresholds of one packet space that widen whenever a packet declared lost turns out
// to have arrived, so that the same reordering is not taken for loss again.

#include <cstdint>
#include <optional>

#include "platform/clock.hpp"
#include "veltra_proto/config/transport_config.hpp"
#include "veltra_proto/connection/lost_packets/lost_packets.hpp"
#include "veltra_proto/connection/paths/rtt_estimator.hpp"
#include "veltra_proto/stream_id.hpp"

namespace veltra_proto::connection::lost_packets {

class AdaptiveLossRecovery {
 public:
  AdaptiveLossRecovery(std::uint64_t packet_threshold, ReorderingTimeFraction time_fraction)
      : packet_threshold_(packet_threshold), time_fraction_(time_fraction) {}

  // Present when the configuration asks for adaptive loss recovery.
  static std::optional<AdaptiveLossRecovery> from_config(const TransportConfig& config);

  // Widens the thresholds after late acknowledgements: the packet threshold to cover the
  // reordering distance seen, the time fraction (halving steps of the shift) until the time
  // threshold covers the oldest such packet's age. Thresholds never narrow.
  void observe(const SpuriousLossSummary& summary, std::optional<std::uint64_t> previous_largest_acked,
               Duration loss_rtt, Instant now);

  // The time-threshold loss delay: base + base / 2^shift, base = max(loss RTT, 1 ms).
  Duration loss_delay(Duration loss_rtt) const;

  std::uint64_t packet_threshold() const { return packet_threshold_; }
  ReorderingTimeFraction time_fraction() const { return time_fraction_; }

 private:
  std::uint64_t packet_threshold_;
  ReorderingTimeFraction time_fraction_;
};

// Lets a space's adaptive thresholds learn from the packets declared lost that an ACK
// acknowledged. True when the thresholds changed (the caller then runs loss detection
// again); logs "adaptive_loss_thresholds_updated" then.
bool learn_spurious_loss(std::optional<AdaptiveLossRecovery>& recovery, SpaceId space,
                         const SpuriousLossSummary& summary, std::optional<std::uint64_t> previous_largest_acked,
                         Instant now, const paths::RttEstimator& rtt, bool path_challenge_outstanding,
                         Side local_side);

}  // namespace veltra_proto::connection::lost_packets
