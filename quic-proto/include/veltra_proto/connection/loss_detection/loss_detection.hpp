#pragma once
// The arithmetic of RFC 9002 loss detection that needs no connection: the thresholds in
// force for a space, the walk of a space's sent packets that finds the lost ones and the
// next loss time, persistent congestion, and the probe-timeout backoff.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "platform/clock.hpp"
#include "veltra_proto/config/transport_config.hpp"
#include "veltra_proto/connection/lost_packets/adaptive_loss_recovery.hpp"
#include "veltra_proto/connection/paths/rtt_estimator.hpp"
#include "veltra_proto/connection/spaces/packet_space.hpp"
#include "veltra_proto/packet/header.hpp"

namespace veltra_proto::connection::loss_detection {

using platform::Duration;
using platform::Instant;

// The probe-timeout backoff exponent stops growing here: 2^16 × the base.
inline constexpr std::uint32_t MAX_PTO_BACKOFF_EXPONENT = 16;

struct LossThresholds {
  Duration loss_delay{};
  std::uint64_t packet_threshold = 0;
  // What the loss delay was derived from: the loss RTT, or max(latest, smoothed).
  Duration rtt_base{};
};

// Adaptive recovery: base + base / 2^shift with base = max(loss RTT, 1 ms) and its packet
// threshold. Otherwise max(max(latest, smoothed) × time_threshold, 1 ms) and the configured
// packet threshold.
LossThresholds thresholds_for(const paths::RttEstimator& rtt,
                              const std::optional<lost_packets::AdaptiveLossRecovery>& recovery,
                              const TransportConfig& config);

// base × 2^min(count, 16), saturating.
Duration pto_backoff(Duration base, std::uint32_t pto_count);

// Which packets of a space count as sent on the current path since its last change.
struct PathEpoch {
  std::uint64_t generation = 0;
  // The space's next packet number when the current path began.
  std::uint64_t path_start_number = 0;

  bool covers(std::uint64_t number, const spaces::SentPacket& packet) const {
    return packet.path_generation == generation && number >= path_start_number;
  }
};

struct LossScanInput {
  SpaceId space = SpaceId::Data;
  Instant now;
  std::uint64_t largest_acked = 0;
  LossThresholds thresholds;
  PathEpoch epoch;
  // The first packet sent after the path's first RTT sample, as (space, number).
  std::optional<std::pair<SpaceId, std::uint64_t>> first_packet_after_sample;
  // Packets of one run of losses sent further apart than this establish persistent
  // congestion (RFC 9002 §7.6).
  Duration congestion_period{};
  bool due_to_ack = false;
  // The MTU probe in flight, set aside instead of listed.
  std::optional<std::uint64_t> mtu_probe;
};

struct LostPacket {
  std::uint64_t number = 0;
  bool time_threshold_reached = false;
  bool packet_threshold_reached = false;
};

struct LossScan {
  // Ascending.
  std::vector<LostPacket> lost;
  bool mtu_probe_lost = false;
  // When the oldest packet not yet lost crosses the time threshold.
  std::optional<Instant> loss_time;
  bool persistent_congestion = false;
};

// Walks the sent packets numbered below the largest acknowledged one (RFC 9002 §6.1).
LossScan scan_for_losses(const spaces::PacketSpace& space, const LossScanInput& input);

}  // namespace veltra_proto::connection::loss_detection
