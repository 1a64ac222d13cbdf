#pragma once
// Counters of one connection: its path, UDP traffic and frames each way.

#include <cstdint>

#include "platform/clock.hpp"
#include "veltra_proto/frame/frame.hpp"

namespace veltra_proto::connection {

// One counter per frame type; PADDING is not counted.
struct FrameStats {
  std::uint64_t acks = 0;
  std::uint64_t ack_frequency = 0;
  std::uint64_t crypto = 0;
  // CONNECTION_CLOSE of both kinds.
  std::uint64_t connection_close = 0;
  std::uint64_t data_blocked = 0;
  std::uint64_t datagram = 0;
  std::uint64_t immediate_ack = 0;
  std::uint64_t max_data = 0;
  std::uint64_t max_stream_data = 0;
  std::uint64_t max_streams_bidi = 0;
  std::uint64_t max_streams_uni = 0;
  std::uint64_t new_connection_id = 0;
  std::uint64_t new_token = 0;
  std::uint64_t path_challenge = 0;
  std::uint64_t path_response = 0;
  std::uint64_t ping = 0;
  std::uint64_t reset_stream = 0;
  std::uint64_t retire_connection_id = 0;
  std::uint64_t stream_data_blocked = 0;
  std::uint64_t streams_blocked_bidi = 0;
  std::uint64_t streams_blocked_uni = 0;
  std::uint64_t stop_sending = 0;
  std::uint64_t stream = 0;
  // Saturates at 255.
  std::uint8_t handshake_done = 0;

  // Counts a received frame under its type.
  void record(const frame::Frame& frame);
  void add_handshake_done() {
    if (handshake_done != 255) ++handshake_done;
  }

  friend bool operator==(const FrameStats&, const FrameStats&) = default;
};

struct PathStats {
  platform::Duration rtt{};
  std::uint64_t cwnd = 0;
  std::uint64_t congestion_events = 0;
  std::uint64_t lost_packets = 0;
  std::uint64_t lost_bytes = 0;
  std::uint64_t sent_packets = 0;
  std::uint64_t mtu_probes_sent = 0;
  std::uint64_t mtu_probes_lost = 0;
  std::uint64_t black_holes_found = 0;
  std::uint16_t current_mtu = 0;

  friend bool operator==(const PathStats&, const PathStats&) = default;
};

struct UdpStats {
  std::uint64_t datagrams = 0;
  std::uint64_t bytes = 0;
  std::uint64_t io_calls = 0;

  friend bool operator==(const UdpStats&, const UdpStats&) = default;
};

struct ConnectionStatistics {
  PathStats path;
  UdpStats udp_sent;
  UdpStats udp_received;
  FrameStats frames_sent;
  FrameStats frames_received;

  friend bool operator==(const ConnectionStatistics&, const ConnectionStatistics&) = default;
};

}  // namespace veltra_proto::connection
