#pragma once
// The sending side of the QUIC acknowledgement-frequency extension: when an ACK_FREQUENCY
// frame is sent and which max ACK delay it asks for; plus the delays in force each way.

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "platform/clock.hpp"
#include "veltra_proto/config/transport_config.hpp"
#include "veltra_proto/transport_parameters.hpp"
#include "veltra_proto/varint.hpp"

namespace veltra_proto::connection::spaces {

using platform::Duration;

class AckFrequencyState {
 public:
  // The max_ack_delay transport parameter's default.
  static constexpr Duration DEFAULT_MAX_ACK_DELAY = std::chrono::milliseconds(25);
  // Requests that differ from the delay in force by no more than this share are not sent.
  static constexpr float CHANGE_THRESHOLD = 0.2f;

  // The max ACK delay to request: the configured one, else the peer's current limit; not
  // below the peer's min_ack_delay and otherwise at most max(rtt, 25 ms). rtt is the
  // smoothed RTT, or the latest sample before there is one.
  Duration wanted_ack_delay(Duration rtt, const AckFrequencySettings& config,
                            const TransportParameters& peer) const;
  // The first frame is always sent; later ones when the wanted delay moved by more than
  // 20 % from the one in force (or in flight).
  bool should_send_ack_frequency(Duration rtt, const AckFrequencySettings& config,
                                 const TransportParameters& peer) const;
  // The sequence number of the next frame.
  VarInt take_sequence();
  void on_request_sent(std::uint64_t packet_number, Duration requested);
  // A newly acknowledged packet: when it carried the frame in flight, its delay is in force.
  void on_request_acked(std::uint64_t packet_number);
  // The max ACK delay the Data space's probe timeout allows for.
  Duration probe_ack_delay() const;

  Duration peer_ack_delay_limit() const { return peer_ack_delay_limit_; }
  void set_peer_ack_delay_limit(Duration value) { peer_ack_delay_limit_ = value; }
  Duration max_ack_delay() const { return max_ack_delay_; }
  void set_max_ack_delay(Duration value) { max_ack_delay_ = value; }
  std::optional<std::uint64_t> latest_ack_frequency_sequence() const { return latest_ack_frequency_sequence_; }
  void set_latest_ack_frequency_sequence(std::uint64_t value) { latest_ack_frequency_sequence_ = value; }
  std::optional<std::pair<std::uint64_t, Duration>> unacked_request() const { return unacked_request_; }
  VarInt next_outgoing_sequence_number() const { return next_outgoing_sequence_number_; }

 private:
  std::optional<std::pair<std::uint64_t, Duration>> unacked_request_;
  VarInt next_outgoing_sequence_number_;
  Duration peer_ack_delay_limit_ = DEFAULT_MAX_ACK_DELAY;
  std::optional<std::uint64_t> latest_ack_frequency_sequence_;
  Duration max_ack_delay_ = DEFAULT_MAX_ACK_DELAY;
};

// A delay as the frame's request_max_ack_delay: whole microseconds, the largest VarInt when
// larger.
VarInt request_max_ack_delay_micros(Duration delay);

}  // namespace veltra_proto::connection::spaces
