#pragma once
// Everything a connection knows about the network path to one peer address: RTT, congestion
// controller and pacer, validation and anti-amplification counters, MTU discovery and the
// bytes in flight. Every path carries a generation; packets record the generation they were
// sent on, so packets of an older path never disturb a newer path's accounting.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "platform/clock.hpp"
#include "veltra_proto/config/transport_config.hpp"
#include "veltra_proto/congestion/controller.hpp"
#include "veltra_proto/deep_copy.hpp"
#include "veltra_proto/connection/mtud/mtu_discovery.hpp"
#include "veltra_proto/connection/pacing.hpp"
#include "veltra_proto/connection/paths/rtt_estimator.hpp"
#include "veltra_proto/connection/spaces/packet_space.hpp"
#include "veltra_proto/packet/header.hpp"
#include "veltra_proto/token/socket_address.hpp"

namespace veltra_proto::connection::paths {

// Bytes and ack-eliciting packets in flight on a path.
struct InFlight {
  std::uint64_t bytes = 0;
  std::uint64_t ack_eliciting = 0;

  void insert(const spaces::SentPacket& packet);
  // Saturates at zero: removing what was never added is a caller fault, not a wrap-around.
  void remove(const spaces::SentPacket& packet);
};

struct PathData {
  // A fresh path. peer_max_udp_payload_size is the peer's transport parameter when known.
  static PathData create(const SocketAddress& remote, bool allow_mtud,
                         std::optional<std::uint64_t> peer_max_udp_payload_size, std::uint64_t generation,
                         Instant now, const TransportConfig& config);
  // A path to a new port of the same peer: estimates, a clone of the controller and the MTU
  // state carry over; validation, byte totals and in-flight start afresh.
  static PathData from_previous(const SocketAddress& remote, const PathData& previous, std::uint64_t generation,
                                Instant now);

  // Restarts the estimates of this path in place (pacer, validation and totals stay).
  void reset(Instant now, const TransportConfig& config, std::uint64_t generation);

  // Accounts a packet just sent and records it in its space. A packet the space forgets in
  // return leaves the in-flight count when it was sent on this path.
  void sent(std::uint64_t packet_number, spaces::SentPacket packet, spaces::PacketSpace& space);

  std::uint16_t current_mtu() const { return mtud.current_mtu(); }

  // Anti-amplification (RFC 9000 §8): an unvalidated path may send at most three times what
  // it received. True when sending pending_bytes more would exceed that.
  bool anti_amplification_blocked(std::uint64_t pending_bytes) const;
  // What the path may still send before it is validated; no limit once it is.
  std::uint64_t anti_amplification_allowance() const;
  // Not even one datagram of the path's size fits in what is left: nothing can be sent, not
  // even a probe, until the peer sends more.
  bool anti_amplification_exhausted() const { return anti_amplification_blocked(current_mtu()); }
  void on_bytes_sent(std::uint64_t bytes);
  void on_bytes_received(std::uint64_t bytes);

  SocketAddress remote;
  RttEstimator rtt;
  Pacer pacing;
  DeepCopy<std::unique_ptr<congestion::Controller>> congestion;
  // Token of the PATH_CHALLENGE outstanding on this path.
  std::optional<std::uint64_t> challenge;
  // A packet carrying the challenge must still be sent.
  bool challenge_owed = false;
  // Lifts the anti-amplification limit.
  bool validated = false;
  bool ecn_marking = true;
  std::uint64_t bytes_sent_total = 0;
  std::uint64_t bytes_received_total = 0;
  mtud::MtuDiscovery mtud;
  // First packet sent after the first RTT sample (persistent congestion).
  std::optional<std::pair<SpaceId, std::uint64_t>> first_packet_after_sample;
  InFlight in_flight;
  std::optional<std::uint64_t> first_packet;
  std::uint64_t path_generation = 0;

 private:
  PathData(const SocketAddress& remote, RttEstimator rtt, Pacer pacing,
           std::unique_ptr<congestion::Controller> congestion, mtud::MtuDiscovery mtud, std::uint64_t generation);
};

// The configured initial MTU: the larger of the starting MTU and the floor.
std::uint16_t initial_mtu(const TransportConfig& config);

}  // namespace veltra_proto::connection::paths
