/*
 * Holds the state of one network path: round-trip time, pacing, congestion control, MTU search,
 * bytes in flight and the anti-amplification totals. A path starts fresh from the configuration or
 * carries over what a previous path learned. Packets are stamped with the path's generation, and
 * in-flight accounting uses it to leave out packets sent under another one. Byte totals saturate,
 * so extreme values cannot wrap.
 */
#include "veltra_proto/connection/paths/path_data.hpp"

#include <algorithm>
#include <cassert>
#include <limits>

#include "congestion/arith.hpp"

namespace veltra_proto::connection::paths {

using congestion::sat_add;
using congestion::sat_mul;
using congestion::sat_sub;

namespace path_data_detail {

// The estimator keeps its second, adjusted track only when adaptive loss recovery is configured.
RttEstimator initial_rtt(const TransportConfig& config) {
  return RttEstimator(config.assumed_rtt(), config.adaptive_loss_recovery().has_value());
}

std::unique_ptr<congestion::Controller> build_controller(const TransportConfig& config, Instant now) {
  assert(config.congestion_controller_factory());
  return config.congestion_controller_factory()->build(now, initial_mtu(config));
}

}  // namespace path_data_detail

// An unpadded ACK-only packet arrives here with size 0 and changes nothing.
void InFlight::insert(const spaces::SentPacket& packet) {
  bytes = sat_add(bytes, packet.size);
  if (packet.ack_eliciting) ack_eliciting = sat_add(ack_eliciting, 1);
}

// Must get the packet with the same size and ack_eliciting as at insert, and only once, or the
// totals drift.
void InFlight::remove(const spaces::SentPacket& packet) {
  assert(bytes >= packet.size);
  bytes = sat_sub(bytes, packet.size);
  if (packet.ack_eliciting) ack_eliciting = sat_sub(ack_eliciting, 1);
}

std::uint16_t initial_mtu(const TransportConfig& config) { return std::max(config.starting_mtu(), config.mtu_floor()); }

PathData::PathData(const SocketAddress& remote_address, RttEstimator estimator, Pacer pacer,
                   std::unique_ptr<congestion::Controller> controller, mtud::MtuDiscovery discovery, std::uint64_t generation)
    : remote(remote_address),
      rtt(estimator),
      pacing(pacer),
      congestion(std::move(controller)),
      mtud(std::move(discovery)),
      path_generation(generation) {}

// The controller is built first because the pacer takes its initial window.
PathData PathData::create(const SocketAddress& remote, bool allow_mtud,
                          std::optional<std::uint64_t> peer_max_udp_payload_size, std::uint64_t generation,
                          Instant now, const TransportConfig& config) {
  auto controller = path_data_detail::build_controller(config, now);
  const RttEstimator rtt = path_data_detail::initial_rtt(config);
  const std::uint16_t mtu = initial_mtu(config);
  Pacer pacer(rtt.get(), controller->initial_window(), mtu, now);
  std::optional<std::uint16_t> peer_limit;
  if (peer_max_udp_payload_size) {
    // Clamped before narrowing: 65536 cast directly to 16 bits would become a limit of 0.
    peer_limit = static_cast<std::uint16_t>(std::min<std::uint64_t>(*peer_max_udp_payload_size, 65535));
  }
  mtud::MtuDiscovery discovery = allow_mtud && config.mtu_search()
                                ? mtud::MtuDiscovery::enabled(mtu, config.mtu_floor(), peer_limit, *config.mtu_search())
                                : mtud::MtuDiscovery::disabled(mtu, config.mtu_floor(), peer_limit);
  return PathData(remote, rtt, pacer, std::move(controller), std::move(discovery), generation);
}

// Keeps what was learned about RTT, congestion and MTU, but not the validation state, byte totals,
// first packet or bytes in flight. The controller is cloned, so the previous path stays usable on
// its own.
PathData PathData::from_previous(const SocketAddress& remote, const PathData& previous, std::uint64_t generation,
                                 Instant now) {
  auto controller = previous.congestion->clone_box();
  // Comes before the pacer is built, so that the pacer sees the window as it stands after the
  // change.
  controller->on_path_change(now);
  Pacer pacer(previous.rtt.get(), controller->window(), previous.current_mtu(), now);
  PathData path(remote, previous.rtt, pacer, std::move(controller), previous.mtud, generation);
  path.first_packet_after_sample = previous.first_packet_after_sample;
  return path;
}

// Starts the estimates over in place. The remote address, pacer, validation state and byte totals
// are kept.
void PathData::reset(Instant now, const TransportConfig& config, std::uint64_t generation) {
  path_generation = generation;
  first_packet.reset();
  // Zeroing the counts is consistent only together with the new generation, because older packets
  // no longer match it and so are not subtracted in sent.
  in_flight = {};
  first_packet_after_sample.reset();
  rtt = path_data_detail::initial_rtt(config);
  congestion = path_data_detail::build_controller(config, now);
  mtud.reset(initial_mtu(config), config.mtu_floor());
}

// Counts the packet before it is moved into the space.
void PathData::sent(std::uint64_t packet_number, spaces::SentPacket packet, spaces::PacketSpace& space) {
  in_flight.insert(packet);
  if (!first_packet) first_packet = packet_number;
  if (auto forgotten = space.record_sent(packet_number, std::move(packet))) {
    // Recording can push out an older packet. It is subtracted only if it was counted here; one
    // from another generation would take away bytes that this path never added.
    if (forgotten->second.path_generation == path_generation) in_flight.remove(forgotten->second);
  }
}

// An unvalidated address may be sent at most three times what it sent us. After 1200 bytes
// received and 2400 sent, another 1200 pass, since 3600 is not below 3600, but 1201 are blocked.
bool PathData::anti_amplification_blocked(std::uint64_t pending_bytes) const {
  if (validated) return false;
  return sat_mul(3, bytes_received_total) < sat_add(bytes_sent_total, pending_bytes);
}

// Saturates at 0 once the budget is used up, and has no bound after validation.
std::uint64_t PathData::anti_amplification_allowance() const {
  if (validated) return std::numeric_limits<std::uint64_t>::max();
  return sat_sub(sat_mul(3, bytes_received_total), bytes_sent_total);
}

void PathData::on_bytes_sent(std::uint64_t bytes) { bytes_sent_total = sat_add(bytes_sent_total, bytes); }

void PathData::on_bytes_received(std::uint64_t bytes) { bytes_received_total = sat_add(bytes_received_total, bytes); }

}  // namespace veltra_proto::connection::paths
