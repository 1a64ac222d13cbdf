#pragma once
// What is remembered of a sent packet until it is acknowledged, declared lost or forgotten,
// and what a packet under construction has written so far.

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/clock.hpp"
#include "veltra_proto/congestion/controller.hpp"
#include "veltra_proto/connection/spaces/retransmits.hpp"
#include "veltra_proto/frame/frame.hpp"
#include "veltra_proto/inline_vector.hpp"

namespace veltra_proto::connection::spaces {

using platform::Instant;

// The STREAM frames of a packet: one, or two where a stream ends or another begins, are
// kept without an allocation.
using StreamFrames = InlineVector<frame::StreamMeta, 2>;

struct SentPacket {
  // Largest packet number acknowledged by an ACK frame this packet carried.
  std::optional<std::uint64_t> largest_acked;
  Instant sent_at;
  // The controller's snapshot, for ack-eliciting packets of non-zero size when it gave one.
  std::optional<congestion::DeliverySnapshot> send_state;
  StreamFrames stream_frames;
  // In-flight accounting only touches the path of this generation.
  std::uint64_t path_generation = 0;
  ThinRetransmits retransmits;
  // Bytes counted in flight: the packet length when ack-eliciting or padded, else 0.
  std::uint16_t size = 0;
  bool ack_eliciting = false;
};

struct SentFrames {
  ThinRetransmits retransmits;
  std::optional<std::uint64_t> largest_acked;
  StreamFrames stream_frames;
  // PING, IMMEDIATE_ACK, PATH_CHALLENGE, PATH_RESPONSE or DATAGRAM: not resent as such,
  // but the packet still elicits an acknowledgement.
  bool other_ack_eliciting = false;
  // PATH_CHALLENGE or PATH_RESPONSE: the datagram must be padded to 1200 bytes.
  bool needs_padding = false;
};

}  // namespace veltra_proto::connection::spaces
