#pragma once
// Datagram packetization-layer path MTU discovery (RFC 8899): a binary search of probe
// sizes between the current MTU and a ceiling, repeated after an interval, with black-hole
// detection that falls back to the floor.

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "platform/clock.hpp"
#include "veltra_proto/config/transport_config.hpp"
#include "veltra_proto/connection/mtud/black_hole_watch.hpp"
#include "veltra_proto/packet/header.hpp"

namespace veltra_proto::connection::mtud {

using platform::Instant;

class MtuDiscovery {
 public:
  static constexpr std::string_view LOG_TARGET = "veltra_proto::connection::mtud";
  // The largest UDP payload before the peer's transport parameter is known (RFC 9000 §18.2).
  static constexpr std::uint16_t DEFAULT_PEER_PAYLOAD_LIMIT = 65527;
  // A probe size is given up after this many losses.
  static constexpr std::uint32_t MAX_PROBE_LOSSES = 3;

  struct NotStarted {
    friend bool operator==(NotStarted, NotStarted) = default;
  };
  struct Searching {
    std::uint16_t search_low = 0;
    std::uint16_t mtu_ceiling = 0;
    std::uint16_t search_step_floor = 0;
    std::uint16_t latest_probe_size = 0;
    std::optional<std::uint64_t> probe_in_flight;
    std::uint32_t probe_losses = 0;
    friend bool operator==(const Searching&, const Searching&) = default;
  };
  struct Complete {
    Instant until;
    friend bool operator==(const Complete&, const Complete&) = default;
  };
  using Phase = std::variant<NotStarted, Searching, Complete>;

  // Discovery on; the peer's limit, when known, caps the MTU from the start.
  static MtuDiscovery enabled(std::uint16_t initial_mtu, std::uint16_t mtu_floor,
                              std::optional<std::uint16_t> peer_payload_limit, const MtuSearchSettings& settings);
  // Discovery off: the MTU stays at the initial one (within the peer's limit) unless a
  // black hole lowers it.
  static MtuDiscovery disabled(std::uint16_t initial_mtu, std::uint16_t mtu_floor,
                               std::optional<std::uint16_t> peer_payload_limit);

  std::uint16_t current_mtu() const { return current_mtu_; }
  bool is_enabled() const { return settings_.has_value(); }
  const Phase& phase() const { return phase_; }
  std::uint16_t peer_payload_limit() const { return peer_payload_limit_; }
  const BlackHoleWatch& black_hole_watch() const { return black_hole_; }

  // The size of the probe to send now in the packet numbered next_packet_number, if any.
  std::optional<std::uint16_t> poll_transmit(Instant now, std::uint64_t next_packet_number);
  // A packet was acknowledged; true when it was the probe and raised the MTU.
  bool on_acked(SpaceId space, std::uint64_t packet_number, std::uint16_t size);
  // The number of the probe in flight, for loss detection.
  std::optional<std::uint64_t> in_flight_probe() const;
  // The probe in flight was declared lost.
  void on_probe_lost();
  void on_non_probe_lost(std::uint64_t packet_number, std::uint16_t size) {
    black_hole_.on_non_probe_lost(packet_number, size);
  }
  // After a batch of losses: true when the path turned out to be a black hole; the MTU is
  // then back at the floor and probing pauses.
  bool black_hole_detected(Instant now);
  // The peer's max_udp_payload_size transport parameter.
  void apply_peer_payload_limit(std::uint64_t value);
  // Starts over from the initial MTU, as for a path whose estimates are reset.
  void reset(std::uint16_t initial_mtu, std::uint16_t mtu_floor);

 private:
  MtuDiscovery(std::uint16_t initial_mtu, std::uint16_t mtu_floor, std::optional<std::uint16_t> peer_payload_limit,
               std::optional<MtuSearchSettings> settings);

  std::uint16_t current_mtu_;
  std::uint16_t peer_payload_limit_;
  std::optional<MtuSearchSettings> settings_;
  Phase phase_;
  BlackHoleWatch black_hole_;
};

}  // namespace veltra_proto::connection::mtud
