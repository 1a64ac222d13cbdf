// What goes into a packet and in which order: acknowledgements first after the flags, then
// handshake data, control frames, identifiers, datagrams, tokens and finally stream data.

#include <algorithm>
#include <string>

#include "frame_writing.hpp"
#include "platform/log.hpp"
#include "veltra_proto/connection/connection.hpp"

namespace veltra_proto::connection {

namespace composition_detail {

// Room a frame needs beyond what is already in the packet.
constexpr std::size_t PATH_FRAME_BOUND = 9;
// Passing this bound leaves at least 18 bytes. The header takes at most 1 + 8 + 2 = 11 of them, so
// each CRYPTO frame written has room for at least 7 bytes of data.
constexpr std::size_t CRYPTO_FRAME_BOUND = 17;
// A CRYPTO frame's length field is written in two bytes, so its data stays below 2^14.
constexpr std::size_t MAX_CRYPTO_FRAME_DATA = 16383;

// A frame kind is written only while its size bound stays below the packet's limit.
bool fits(const std::vector<std::uint8_t>& buf, std::size_t bound, std::size_t max_size) {
  // The comparison is strict: with a limit of 1200 and a bound of 9, a buffer of 1190 bytes passes
  // and one of 1191 does not.
  return buf.size() + bound < max_size;
}

}  // namespace composition_detail

// Writes one ACK frame without checking for room, so callers must have made sure of it. Setting
// sent.largest_acked also marks the packet as carrying an ACK, which is what keeps populate_packet
// from piggybacking a second one.
void Connection::populate_acks(Instant now, bool receiving_ecn, spaces::SentFrames& sent, SpaceId space_id,
                               std::vector<std::uint8_t>& buf) {
  const spaces::PacketSpace& space = spaces_[index(space_id)];
  const ArrayRangeSet& ranges = space.pending_acks.ranges();
  sent.largest_acked = ranges.max();
  const auto delay_micros = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(space.pending_acks.delay_since_largest(now)).count());
  VLOG_TRACE(LOG_TARGET, "ACK " + debug_string(ranges) + ", Delay = " + std::to_string(delay_micros) + "us");
  // This endpoint always announces the default ack_delay_exponent of 3.
  frame::Ack::encode(delay_micros >> 3, ranges, receiving_ecn ? &space.ecn_received_counts : nullptr, buf);
  frame_writing::count(stats_.frames_sent.acks);
}

// Appends frames to buf until the size checks stop it and returns a record of what was written.
// State that must survive a lost packet moves from pending into sent.retransmits as its frame is
// written; frames that are not repeated only set other_ack_eliciting. The frames up to
// ACK_FREQUENCY are written without a size check, so the caller must leave room for them.
spaces::SentFrames Connection::populate_packet(Instant now, SpaceId space_id, std::vector<std::uint8_t>& buf,
                                               std::size_t max_size, std::uint64_t packet_number) {
  using namespace composition_detail;
  using frame_writing::count;
  using frame_writing::put_path_frame;
  using frame_writing::put_type;
  using frame_writing::token_hex;
  spaces::PacketSpace& space = space_mut(space_id);
  spaces::Retransmits& pending = space.pending;
  FrameStats& frames_sent = stats_.frames_sent;
  // A Data space without its own keys yet can only send 0-RTT packets, which may not carry
  // HANDSHAKE_DONE or CRYPTO frames.
  const bool is_0rtt = space_id == SpaceId::Data && !space.crypto;
  const bool is_data = space_id == SpaceId::Data;
  spaces::SentFrames sent;

  space.pending_acks.check_non_eliciting_run();

  if (!is_0rtt && pending.handshake_done) {
    pending.handshake_done = false;
    put_type(buf, frame::FrameType::HANDSHAKE_DONE);
    sent.retransmits.ensure().handshake_done = true;
    frames_sent.add_handshake_done();
  }
  if (space.ping_owed) {
    space.ping_owed = false;
    VLOG_TRACE(LOG_TARGET, "PING");
    put_type(buf, frame::FrameType::PING);
    sent.other_ack_eliciting = true;
    count(frames_sent.ping);
  }
  if (space.immediate_ack_owed) {
    space.immediate_ack_owed = false;
    VLOG_TRACE(LOG_TARGET, "IMMEDIATE_ACK");
    put_type(buf, frame::FrameType::IMMEDIATE_ACK);
    sent.other_ack_eliciting = true;
    count(frames_sent.immediate_ack);
  }
  if (space.pending_acks.ack_due()) populate_acks(now, receiving_ecn_, sent, space_id, buf);

  if (pending.ack_frequency) {
    pending.ack_frequency = false;
    // The settings are dereferenced unchecked, so the pending flag may be set only when the
    // configuration has ack-frequency settings.
    const AckFrequencySettings& settings = *config_->ack_frequency();
    const VarInt sequence = ack_frequency_.take_sequence();
    const Duration delay = ack_frequency_.wanted_ack_delay(path_.rtt.get(), settings, peer_params_);
    VLOG_TRACE(LOG_TARGET, "ACK_FREQUENCY",
               {"max_ack_delay", std::chrono::duration_cast<std::chrono::microseconds>(delay).count()});
    put_var(buf, frame::FrameType::ACK_FREQUENCY.code());
    put_var(buf, sequence.into_inner());
    put_var(buf, settings.ack_eliciting_threshold.into_inner());
    put_var(buf, spaces::request_max_ack_delay_micros(delay).into_inner());
    put_var(buf, settings.reordering_threshold.into_inner());
    sent.retransmits.ensure().ack_frequency = true;
    // The congestion controller and the ack-frequency state must learn the same delay that went
    // into the frame. The packet number ties the request to this packet.
    path_.congestion->on_ack_frequency_update(settings.ack_eliciting_threshold.into_inner(), delay);
    ack_frequency_.on_request_sent(packet_number, delay);
    count(frames_sent.ack_frequency);
  }

  // The challenge repeats in every packet with room until the path is validated; only one
  // packet is owed for its sake.
  if (is_data && fits(buf, PATH_FRAME_BOUND, max_size) && path_.challenge) {
    path_.challenge_owed = false;
    sent.other_ack_eliciting = true;
    // Path validation also has to show that the path carries full-sized datagrams, so packets with
    // a challenge or a response ask for padding.
    sent.needs_padding = true;
    VLOG_TRACE(LOG_TARGET, "PATH_CHALLENGE " + token_hex(*path_.challenge));
    put_path_frame(buf, frame::FrameType::PATH_CHALLENGE, *path_.challenge);
    count(frames_sent.path_challenge);
  }
  if (is_data && fits(buf, PATH_FRAME_BOUND, max_size)) {
    // Only a response owed to the current remote address is taken. It is not recorded for
    // retransmission: a peer that misses it sends a new challenge.
    if (auto token = path_responses_.pop_on_path(path_.remote)) {
      sent.other_ack_eliciting = true;
      sent.needs_padding = true;
      VLOG_TRACE(LOG_TARGET, "PATH_RESPONSE " + token_hex(*token));
      put_path_frame(buf, frame::FrameType::PATH_RESPONSE, *token);
      count(frames_sent.path_response);
    }
  }

  while (!is_0rtt && fits(buf, CRYPTO_FRAME_BOUND, max_size) && !pending.crypto.empty()) {
    frame::Crypto crypto = pending.crypto.pop_front();
    // Type byte, offset and the two-byte length. With 1000 of 1200 bytes used and offset 100, the
    // header is 1 + 2 + 2 = 5 bytes and room is 195. A 500-byte chunk is then split: 195 bytes go
    // out, and 305 bytes at offset 295 return to the queue.
    const std::size_t header = 1 + varint_size(crypto.offset) + 2;
    // The comparison comes first because the sizes are unsigned, and a header larger than the
    // space left would wrap around to a huge room.
    const std::size_t room = max_size - buf.size() > header ? max_size - buf.size() - header : 0;
    const std::size_t len = std::min({crypto.data.size(), MAX_CRYPTO_FRAME_DATA, room});
    VLOG_TRACE(LOG_TARGET, "CRYPTO: off " + std::to_string(crypto.offset) + " len " + std::to_string(len));
    frame::Crypto written{crypto.offset, *crypto.data.slice(0, len)};
    written.encode(buf);
    count(frames_sent.crypto);
    sent.retransmits.ensure().crypto.push_back(written);
    if (len < crypto.data.size()) {
      // The rest goes back to the front so that handshake bytes keep leaving in offset order.
      pending.crypto.push_front(frame::Crypto{crypto.offset + len, *crypto.data.slice(len, crypto.data.size() - len)});
    }
  }

  if (is_data) {
    // The stream state does its own bookkeeping here: it gets both the pending set and the
    // retransmission record, and only the counts come back for the statistics.
    const streams::ControlFramesWritten control =
        streams_.write_control_frames(buf, pending, sent.retransmits, max_size);
    count(frames_sent.reset_stream, control.reset_stream);
    count(frames_sent.stop_sending, control.stop_sending);
    count(frames_sent.max_data, control.max_data);
    count(frames_sent.max_stream_data, control.max_stream_data);
    count(frames_sent.max_streams_bidi, control.max_streams[static_cast<std::size_t>(Dir::Bi)]);
    count(frames_sent.max_streams_uni, control.max_streams[static_cast<std::size_t>(Dir::Uni)]);
  }

  // Ids are taken from the back, which matches the reversed order in which on_new_identifiers
  // queues them, so the lowest sequence of a batch is sent first.
  while (fits(buf, frame::NEW_CONNECTION_ID_SIZE_BOUND, max_size) && !pending.new_connection_ids.empty()) {
    const cid_state::IssuedCid issued = pending.new_connection_ids.back();
    pending.new_connection_ids.pop_back();
    VLOG_TRACE(LOG_TARGET, "NEW_CONNECTION_ID", {"sequence", issued.sequence}, {"id", to_string(issued.id)});
    // The retire bound is read when the frame is written, not when the id was issued, so an id
    // that is sent again carries the current bound.
    frame::NewConnectionId frame{issued.sequence, local_cid_state_.retire_prior_to(), issued.id, {}};
    std::copy(issued.reset_token.bytes().begin(), issued.reset_token.bytes().end(), frame.reset_token.begin());
    frame.encode(buf);
    sent.retransmits.ensure().new_connection_ids.push_back(issued);
    count(frames_sent.new_connection_id);
  }

  while (fits(buf, frame::RETIRE_CONNECTION_ID_SIZE_BOUND, max_size) && !pending.retire_connection_ids.empty()) {
    const std::uint64_t sequence = pending.retire_connection_ids.back();
    pending.retire_connection_ids.pop_back();
    VLOG_TRACE(LOG_TARGET, "RETIRE_CONNECTION_ID", {"sequence", sequence});
    put_type(buf, frame::FrameType::RETIRE_CONNECTION_ID);
    put_var(buf, sequence);
    sent.retransmits.ensure().retire_connection_ids.push_back(sequence);
    count(frames_sent.retire_connection_id);
  }

  if (is_data) {
    bool wrote_datagram = false;
    // The bound only covers the frame header; write itself checks the whole frame and returns
    // false when the next datagram is too large or none is left. Datagrams are unreliable, so none
    // is recorded for retransmission.
    while (fits(buf, frame::DATAGRAM_HEADER_SIZE_BOUND, max_size) && datagrams_.write(buf, max_size)) {
      wrote_datagram = true;
      sent.other_ack_eliciting = true;
      count(frames_sent.datagram);
    }
    // Written datagrams have freed buffer space. Clearing the flag with the event means a blocked
    // sender is told once, not once per packet.
    if (wrote_datagram && datagrams_.send_blocked) {
      datagrams_.send_blocked = false;
      events_.push_back(Event::datagram_send_ready());
    }
  }

  populate_new_tokens(buf, max_size, sent);

  if (is_data) {
    // Stream data comes last and takes the room the other frames have left.
    sent.stream_frames = streams_.write_stream_frames(buf, max_size, config_->fair_scheduling());
    count(frames_sent.stream, sent.stream_frames.size());
  }
  // A set largest_acked means an ACK was already written above. 0-RTT packets are left out because
  // they may not carry ACK frames.
  if (is_data && !is_0rtt && !sent.largest_acked) piggyback_acks(now, sent, buf, max_size);
  return sent;
}

// An ACK that is not due yet rides in the room a packet going out anyway has left, so the
// peer's ack-eliciting packets need no ACK-only packet of their own once the max ACK delay
// ends (RFC 9000 §13.2.1: an ACK may be sent in any packet). It never displaces a frame.
void Connection::piggyback_acks(Instant now, spaces::SentFrames& sent, std::vector<std::uint8_t>& buf,
                                std::size_t max_size) {
  const spaces::PacketSpace& space = spaces_[index(SpaceId::Data)];
  if (!space.pending_acks.ack_owed()) return;
  std::vector<std::uint8_t> frame;
  // A trial encoding into a scratch buffer measures the frame, with the delay at its shortest. If
  // it takes 6 bytes, the check below needs 6 + 7 = 13 bytes and at least one to spare: a
  // 1186-byte buffer passes a limit of 1200, while 1187 does not.
  frame::Ack::encode(0, space.pending_acks.ranges(), receiving_ecn_ ? &space.ecn_received_counts : nullptr, frame);
  // The delay field written below may take up to 8 bytes where 0 took one.
  if (!composition_detail::fits(buf, frame.size() + 7, max_size)) return;
  populate_acks(now, receiving_ecn_, sent, SpaceId::Data, buf);
}

// Works through the list from the back until it is empty or the packet is full. Entries for an
// address other than the current path's are dropped for good, not kept for later.
void Connection::populate_new_tokens(std::vector<std::uint8_t>& buf, std::size_t max_size, spaces::SentFrames& sent) {
  std::vector<SocketAddress>& tokens = space_mut(SpaceId::Data).pending.tokens_to_send;
  if (tokens.empty()) return;
  const auto* server = std::get_if<ServerSide>(&side_);
  assert(server != nullptr && "NEW_TOKEN frames should not be enqueued by clients");
  // The assert vanishes in release builds, so there a client empties the list and goes on.
  if (server == nullptr) {
    tokens.clear();
    return;
  }
  while (!tokens.empty()) {
    const SocketAddress remote = tokens.back();
    tokens.pop_back();
    // A token is bound to the address it is sent to.
    if (remote != path_.remote) continue;
    TokenNonce nonce;
    // Each token gets fresh random nonce bytes, even for an address that was put back and is tried
    // again.
    rng_.fill_bytes(nonce);
    const Token token(ValidationTokenPayload{remote.ip, server->server_config->time_source().system_now()}, nonce);
    const std::vector<std::uint8_t> encoded = token.encode(*server->server_config->token_key());
    const std::size_t frame_size = 1 + varint_size(encoded.size()) + encoded.size();
    // This is the same strict limit as in fits, but with the exact size: a 100-byte token needs 1
    // + 2 + 100 = 103 bytes. When it does not fit, the address goes back and a later packet builds
    // a new token.
    if (buf.size() + frame_size >= max_size) {
      tokens.push_back(remote);
      return;
    }
    frame_writing::put_type(buf, frame::FrameType::NEW_TOKEN);
    put_var(buf, encoded.size());
    put_bytes(buf, encoded);
    sent.retransmits.ensure().tokens_to_send.push_back(remote);
    frame_writing::count(stats_.frames_sent.new_token);
  }
}

}  // namespace veltra_proto::connection
