// Starting and finishing the packets of a connection: key limits and routine key updates,
// packet numbers, the header of each space, and the record of every tracked packet.

#include <string>

#include "congestion/arith.hpp"
#include "platform/log.hpp"
#include "veltra_proto/connection/connection.hpp"

namespace veltra_proto::connection {

using packet_builder::PacketBuilder;

namespace connection_builder_detail {

// Serves twice in begin_packet: as the reason in the close sent to the peer and as the text of the
// local error.
constexpr std::string_view CONFIDENTIALITY_LIMIT_REACHED = "confidentiality limit reached";
constexpr std::string_view PACKET_NUMBER_TOO_LARGE = "packet number too large to encode";

}  // namespace connection_builder_detail

// Installed keys of the space win, and the 0-RTT key is a fallback for Data only. begin_packet
// sizes the packet through this lookup and finish_packet repeats it to seal, so the keys of a
// space must not be installed or dropped between the two calls. The pointer is borrowed, and null
// means there is no key.
const crypto::HeaderKey* Connection::local_header_key(SpaceId space) const {
  const auto& keys = spaces_[index(space)].crypto;
  if (keys) return keys->header.local.get();
  if (space == SpaceId::Data && zero_rtt_crypto_) return zero_rtt_crypto_->header.get();
  return nullptr;
}

// Checks the key limits, takes a number, picks the header and hands everything to
// PacketBuilder::begin, the only step here that writes to buf. An empty result means the
// connection was killed, so the caller must stop sending.
std::optional<PacketBuilder> Connection::begin_packet(Instant now, SpaceId space_id, const ConnectionId& dst_cid,
                                                      std::vector<std::uint8_t>& buf, std::size_t buffer_capacity,
                                                      std::size_t datagram_start, bool ack_eliciting) {
  using namespace connection_builder_detail;
  spaces::PacketSpace& space = space_mut(space_id);

  // Key limits (RFC 9001 §6.6).
  if (space_id == SpaceId::Data) {
    // Data keys are replaced rather than run to their limit. The update has to come before the
    // header is built, because the short header below reads key_phase_ and the sealing key is
    // looked up later still.
    if (space.packets_under_current_keys >= key_phase_size_) {
      VLOG_DEBUG(LOG_TARGET, "routine key update due to phase exhaustion");
      force_key_update(now);
    }
  } else {
    const crypto::PacketKey* key = local_packet_key(space_id);
    if (key == nullptr) {
      kill(ConnectionError::transport(
          TransportError::INTERNAL_ERROR("tried to send " + std::string(debug_name(space_id)) + " packet without keys")));
      return std::nullopt;
    }
    const std::uint64_t limit = key->confidentiality_limit();
    // Initial and Handshake keys cannot be updated, so the connection ends instead. With a limit
    // of 100, a count of 99 starts the close and this packet is still built, which leaves room to
    // send the close itself; a count of 101 kills the connection without another packet.
    if (congestion::sat_add(space.packets_under_current_keys, 1) == limit) {
      close_inner(now, frame::ConnectionClose{transport_error::Code::AEAD_LIMIT_REACHED, std::nullopt,
                                              platform::Bytes::copy_from(platform::as_bytes(CONFIDENTIALITY_LIMIT_REACHED))});
    } else if (space.packets_under_current_keys > limit) {
      kill(ConnectionError::transport(
          TransportError::AEAD_LIMIT_REACHED(std::string(CONFIDENTIALITY_LIMIT_REACHED))));
      return std::nullopt;
    }
  }

  // The number is taken before it is known to be encodable. A failure below does not give it back,
  // which is harmless because that failure kills the connection.
  const std::uint64_t number = space_id == SpaceId::Data ? packet_number_filter_.allocate(rng_, space)
                                                           : space.take_packet_number();
  VLOG_TRACE(packet_builder::LOG_TARGET, "send", {"space", debug_name(space_id)}, {"pn", number});

  // A peer that never acknowledges would let the distance outgrow 4 bytes.
  const auto truncated = PacketNumber::for_send(number, space.largest_acked_packet);
  if (!truncated) {
    kill(ConnectionError::transport(TransportError::INTERNAL_ERROR(std::string(PACKET_NUMBER_TOO_LARGE))));
    return std::nullopt;
  }

  // The empty short header is a placeholder that each case below replaces.
  packet_builder::PacketStart start{packet::ShortHeader{}};
  switch (space_id) {
    case SpaceId::Data:
      // This is the same test as in local_header_key, so a short header goes with 1-RTT keys and a
      // 0-RTT long header with 0-RTT keys.
      if (space.crypto) {
        // With the spin bit disabled, a random value goes out, so an observer reads no round trips
        // from it.
        const bool spin = spin_enabled_ ? spin_ : rng_.next_bool();
        start.header = packet::ShortHeader{spin, key_phase_, dst_cid, *truncated};
      } else {
        start.header = packet::LongHeader{packet::LongHeaderType::ZeroRtt, dst_cid, handshake_cid_, *truncated, version_};
      }
      break;
    case SpaceId::Handshake:
      start.header = packet::LongHeader{packet::LongHeaderType::Handshake, dst_cid, handshake_cid_, *truncated, version_};
      break;
    case SpaceId::Initial: {
      // Only a client has a token to send. A server leaves the field empty, and handle_packet on a
      // client drops an Initial where it is not.
      const auto* client = std::get_if<ClientSide>(&side_);
      start.header = packet::InitialHeader{dst_cid, handshake_cid_, client ? client->token : platform::Bytes{},
                                           *truncated, version_};
      break;
    }
  }
  start.full_number = number;
  start.space = space_id;
  start.buffer_capacity = buffer_capacity;
  start.datagram_start = datagram_start;
  start.ack_eliciting = ack_eliciting;
  // The peer must have announced that it accepts a cleared fixed bit; then about half of the
  // packets get one.
  start.clear_fixed_bit = peer_params_.grease_quic_bit && rng_.next_bool();

  const crypto::HeaderKey* header_key = local_header_key(space_id);
  const crypto::PacketKey* packet_key = local_packet_key(space_id);
  // The other spaces were checked above. For Data the caller must make sure that 1-RTT or 0-RTT
  // keys exist.
  assert(header_key != nullptr && packet_key != nullptr);
  start.sample_size = header_key->sample_size();
  start.tag_len = packet_key->tag_len();
  return PacketBuilder::begin(start, buf);
}

// Only seals, without any record of the packet. The builder holds no key pointers, so the keys are
// looked up again from its space.
packet_builder::SealedPacket Connection::finish_packet(const PacketBuilder& builder, std::vector<std::uint8_t>& buf) {
  const crypto::HeaderKey* header_key = local_header_key(builder.space);
  const crypto::PacketKey* packet_key = local_packet_key(builder.space);
  assert(header_key != nullptr && packet_key != nullptr && "tried to send packet without keys");
  return builder.seal(buf, *packet_key, *header_key);
}

// Seals first, because the final length with padding and tag is known only then. Without frames
// the packet is sealed but leaves no record, timer or pacing charge.
void Connection::finish_and_track_packet(Instant now, const PacketBuilder& builder,
                                         std::optional<spaces::SentFrames> frames, std::vector<std::uint8_t>& buf) {
  const packet_builder::SealedPacket sealed = finish_packet(builder, buf);
  if (!frames) return;

  // An unpadded ACK-only packet does not count in flight.
  const auto size = static_cast<std::uint16_t>(builder.ack_eliciting || sealed.padded ? sealed.len : 0);
  spaces::SentPacket packet;
  // A padded ACK-only packet has a size and counts in flight, but the controller is not told about
  // it.
  if (builder.ack_eliciting && size != 0) {
    packet.send_state = path_.congestion->on_packet_sent(now, size, builder.full_number, builder.space);
  }
  packet.largest_acked = frames->largest_acked;
  packet.stream_frames = std::move(frames->stream_frames);
  packet.retransmits = std::move(frames->retransmits);
  packet.sent_at = now;
  // Lets PathData::sent tell later whether the packet was counted against the current path or an
  // earlier one.
  packet.path_generation = path_.path_generation;
  packet.size = size;
  packet.ack_eliciting = builder.ack_eliciting;
  spaces::PacketSpace& space = space_mut(builder.space);
  path_.sent(builder.full_number, std::move(packet), space);
  stats_.path.sent_packets = congestion::sat_add(stats_.path.sent_packets, 1);

  if (const auto interval = config_->keep_alive_interval(); interval && state_.is_established()) {
    // A deadline past the end of the clock becomes Instant::max() instead of wrapping into the
    // past.
    timers_.set(Timer::KeepAlive, congestion::checked_add(now, *interval).value_or(Instant::max()));
  }
  if (size == 0) return;
  if (builder.ack_eliciting) {
    space.last_ack_eliciting_time = now;
    // Only the first ack-eliciting packet after a received one restarts the idle timer.
    // on_packet_authenticated sets the flag again; without it, sending to a silent peer would keep
    // the connection alive forever.
    if (permit_idle_reset_) {
      reset_idle_timeout(now, builder.space);
      permit_idle_reset_ = false;
    }
  }
  // Runs after last_ack_eliciting_time and the packet record are updated, since the loss deadline
  // depends on what was just sent.
  set_loss_detection_timer(now);
  path_.pacing.on_sent(size);
}

}  // namespace veltra_proto::connection
