// Received datagrams: decoding, the per-packet steps and ECN validation.

#include "congestion/arith.hpp"
#include "overloaded.hpp"
#include "platform/log.hpp"
#include "veltra_proto/connection/connection.hpp"

namespace veltra_proto::connection {

namespace receive_detail {

// Copies the text, so the close frame does not depend on the lifetime of the error it came from.
platform::Bytes reason_bytes(std::string_view text) {
  return platform::Bytes::copy_from(
      platform::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace receive_detail

// Splits a datagram into its packets and handles them in order, so keys installed by an earlier
// packet are available to the later ones.
void Connection::handle_coalesced(Instant now, const SocketAddress& remote, std::optional<EcnCodepoint> ecn,
                                  const ConnectionId& first_dst_cid, BytesMut data) {
  // Counted before decoding, since the anti-amplification budget depends on bytes that arrived,
  // readable or not. A 1200-byte datagram allows 3600 bytes in return.
  path_.on_bytes_received(data.size());
  while (!data.empty()) {
    // A short header does not carry the length of its connection id, so the parser needs ours.
    auto decoded = PartialDecode::decode(std::move(data), packet::FixedLengthConnectionIdParser{local_cid_state_.cid_len()},
                                         std::span<const std::uint32_t>(&version_, 1),
                                         endpoint_config_->grease_quic_bit());
    if (!decoded) {
      VLOG_TRACE(LOG_TARGET, "malformed header: " + packet::to_string(decoded.error()));
      // Without a valid header the end of the packet is unknown, so the rest of the datagram
      // cannot be split and is given up.
      return;
    }
    // Taken before the check below, so that skipping a packet still moves on to the next one and
    // the loop ends.
    data = decoded->rest ? std::move(*decoded->rest) : BytesMut{};
    // The sender coalesces only packets for one connection id. A packet for another one was
    // put behind a genuine first packet by someone else (or is not for this connection at
    // all): it is not read. A short header's id is read at our own id length, so it matches
    // only when it is that same id.
    if (decoded->packet.dst_cid() != first_dst_cid) {
      VLOG_TRACE(LOG_TARGET, "discarding coalesced packet with mismatched destination CID: " +
                                 to_string(decoded->packet.dst_cid()) + " != " + to_string(first_dst_cid));
      continue;
    }
    handle_decode(now, remote, ecn, std::move(decoded->packet));
  }
}

// Removes header protection and passes the packet on. A packet without usable keys is dropped
// here, before it touches any connection state.
void Connection::handle_decode(Instant now, const SocketAddress& remote, std::optional<EcnCodepoint> ecn,
                               PartialDecode partial) {
  // Only clients send 0-RTT packets. A client's own 0-RTT keys would open its own packets,
  // sent back to it by anyone on the path: on a client every 0-RTT packet is dropped here.
  const crypto::ZeroRttCrypto* zero_rtt = zero_rtt_crypto_ && !is_client() ? &*zero_rtt_crypto_ : nullptr;
  auto unprotected = packet_crypto::unprotect_header(std::move(partial), spaces_, zero_rtt,
                                                     peer_params_.stateless_reset_token);
  if (!unprotected) return;
  // Reached once for each packet that got through header decoding, not once per datagram.
  stats_.udp_received.io_calls = congestion::sat_add(stats_.udp_received.io_calls, 1);
  handle_packet(now, remote, ecn, std::move(unprotected->packet), unprotected->stateless_reset);
}

// Gives one of three outcomes: empty to drop the packet silently, an error that ends the
// connection, or success with the packet number, which is missing for a packet without protection.
// Key update state changes here, after authentication, so a forged phase bit cannot rotate the
// keys.
std::optional<Connection::DecryptOutcome> Connection::decrypt_packet(Instant now, packet::Packet& packet) {
  auto decrypted = packet_crypto::decrypt_packet_body(packet, spaces_, zero_rtt_crypto_ ? &*zero_rtt_crypto_ : nullptr,
                                                      key_phase_, prev_crypto_, next_crypto_);
  if (!decrypted) {
    // Such an error is raised only for a packet that did decrypt, so it is the peer's doing and
    // the connection fails.
    if (const auto* error = std::get_if<TransportError>(&decrypted.error())) {
      VLOG_WARN(LOG_TARGET, "illegal packet: " + to_string(*error));
      return std::unexpected(ConnectionError::transport(*error));
    }
    VLOG_DEBUG(LOG_TARGET, "failed to authenticate packet");
    // Anyone can send bytes that fail to decrypt, so a single failure is only counted. The count
    // runs over the whole connection and is not reset by a key update.
    authentication_failures_ = congestion::sat_add(authentication_failures_, 1);
    const auto& keys = space(highest_space_).crypto;
    // With an integrity limit of 10, the eleventh failure ends the connection.
    if (keys && authentication_failures_ > keys->packet.local->integrity_limit()) {
      return std::unexpected(
          ConnectionError::transport(TransportError::AEAD_LIMIT_REACHED("integrity limit violated")));
    }
    return std::nullopt;
  }
  if (!*decrypted) return DecryptOutcome(std::nullopt);
  const auto& result = **decrypted;
  const SpaceId packet_space = packet.header.space();
  // The flag implies that prev_crypto_ is set. From now on flipped-phase packets below this number
  // use the previous keys, which are kept for a while for reordered packets and then discarded by
  // the timer.
  if (result.outgoing_key_update_acked) {
    prev_crypto_->end_packet = std::pair{result.number, now};
    set_key_discard_timer(now, packet_space);
  }
  if (result.incoming_key_update) {
    VLOG_TRACE(LOG_TARGET, "key update authenticated");
    // The packet's number becomes the boundary between the old phase and the new one.
    update_keys(std::pair{result.number, now}, true);
    set_key_discard_timer(now, packet_space);
  }
  return DecryptOutcome(result.number);
}

// Takes one packet through decryption, the duplicate and handshake checks, and processing, then
// turns an error into a state change. The early returns drop the packet without any change of
// connection state. The packet may be empty only when stateless_reset is set.
void Connection::handle_packet(Instant now, const SocketAddress& remote, std::optional<EcnCodepoint> ecn,
                               std::optional<packet::Packet> packet, bool stateless_reset) {
  if (packet) {
    VLOG_TRACE(LOG_TARGET, "got " + std::string(packet::debug_name(packet->header.space())) + " packet (" +
                               std::to_string(packet->header_data.size() + packet->payload.size()) + " bytes) from " +
                               to_string(remote) + " using id " + to_string(packet->header.dst_cid()));
  }
  // A peer may change its address only after the handshake, so a packet from elsewhere is ignored
  // rather than answered.
  if (state_.is_handshake() && remote != path_.remote) {
    VLOG_DEBUG(LOG_TARGET, "discarding packet with unexpected remote during handshake");
    return;
  }
  // A server's Initial carries no token. One that does is not from the server (anyone who
  // sees the client's first Initial can derive the keys to seal one): it is not read, and it
  // does not take up its packet number.
  if (const auto* initial = packet ? packet->header.get_if<packet::InitialHeader>() : nullptr;
      initial != nullptr && is_client() && !initial->token.empty()) {
    VLOG_DEBUG(LOG_TARGET, "discarding Initial with a token from the server");
    return;
  }
  // Remembered so that the steps at the end run once, on the transition, and not again for each
  // packet that arrives afterwards.
  const bool was_closed = state_.is_closed();
  const bool was_drained = state_.is_drained();

  std::expected<void, ConnectionError> result;
  if (stateless_reset) {
    // A datagram ending in the peer's token is a reset even when it also decrypts.
    VLOG_DEBUG(LOG_TARGET, "got stateless reset");
    result = std::unexpected(ConnectionError::reset());
  } else {
    auto decrypted = decrypt_packet(now, *packet);
    // The packet failed authentication, so nothing in it may influence the connection.
    if (!decrypted) return;
    if (!*decrypted) {
      result = std::unexpected(std::move(decrypted->error()));
    } else {
      const std::optional<std::uint64_t> number = **decrypted;
      const SpaceId packet_space = packet->header.space();
      auto& space_state = space_mut(packet_space);
      // insert returns true for a number seen before, so a replayed packet stops here before its
      // frames can take effect twice. Packets without a number skip the check.
      if (number && space_state.dedup.insert(*number)) {
        VLOG_DEBUG(LOG_TARGET, "discarding possible duplicate packet");
        return;
      }
      // Dropped before on_packet_authenticated, so the packet is not acknowledged and the peer
      // will send its content again.
      if (state_.is_handshake() && packet->header.is_short()) {
        VLOG_TRACE(LOG_TARGET, "dropping short packet during handshake");
        return;
      }
      if (const auto* initial = packet->header.get_if<packet::InitialHeader>();
          initial != nullptr && !is_client() && state_.is_handshake()) {
        // The handshake state was tested in the condition above, so this get cannot throw. Each
        // Initial from the client must repeat the token that the connection expects, byte for
        // byte.
        const auto& expected = std::get<state::Handshake>(state_.value).expected_token;
        if (!std::ranges::equal(initial->token.view(), expected.view())) {
          VLOG_WARN(LOG_TARGET, "discarding Initial with invalid retry token");
          return;
        }
      }
      // Retry and Version Negotiation carry no packet protection: they count as received
      // only once processed (handle_retry), so a forged or ignored one changes nothing.
      if (!state_.is_closed() && packet->header.is_protected()) {
        const auto* short_header = packet->header.get_if<packet::ShortHeader>();
        // Bookkeeping comes before the frames are processed, so the number is already queued for
        // acknowledgement when they run.
        on_packet_authenticated(now, packet_space, ecn, number, short_header != nullptr && short_header->spin,
                                short_header != nullptr);
      }
      result = process_decrypted_packet(now, remote, number, std::move(*packet));
    }
  }

  if (!result) {
    error_ = result.error();
    // Sets the state first; the two transition checks below read the result.
    apply_error_state(result.error());
  }
  // An error can lead straight to drained, and then there is nothing to wait for and no close
  // timer is set.
  if (!was_closed && state_.is_closed()) {
    close_common();
    if (!state_.is_drained()) set_close_timer(now);
  }
  // The endpoint is told once that this connection is finished, and a close timer still running
  // has no more use.
  if (!was_drained && state_.is_drained()) {
    queue_endpoint_event(endpoint_event::Drained{});
    timers_.stop(Timer::Close);
  }
  // Only in Closed, not in draining or drained, does a further packet ask for the close to be sent
  // again, as the peer may have missed it. Packets from another address get no answer.
  if (std::holds_alternative<state::Closed>(state_.value) && remote == path_.remote) close_ = true;
}

// Chooses the closing state by whether the peer still has to be told. Closed carries a frame to
// send, while draining and drained stay silent.
void Connection::apply_error_state(const ConnectionError& error) {
  using Kind = ConnectionError::Kind;
  switch (error.kind()) {
    case Kind::ConnectionClosed:
      state_.value = state::Closed{*error.connection_close()};
      return;
    case Kind::ApplicationClosed:
      state_.value = state::Closed{*error.application_close()};
      return;
    case Kind::Reset:
      // A peer that sends a reset has lost its connection state, so a close would mean nothing to
      // it.
      state_.value = state::Drained{};
      return;
    case Kind::TransportError: {
      const TransportError& transport = *error.transport_error();
      // Once a key limit is reached, the keys must not protect another packet, not even one with
      // the close.
      if (transport.code == transport_error::Code::AEAD_LIMIT_REACHED) {
        state_.value = state::Drained{};
        return;
      }
      VLOG_DEBUG(LOG_TARGET, "closing connection due to transport error: " + to_string(transport));
      state_.value = state::Closed{
          frame::ConnectionClose{transport.code, transport.frame, receive_detail::reason_bytes(transport.reason)}};
      return;
    }
    case Kind::VersionMismatch:
      state_.value = state::Draining{};
      return;
    case Kind::TimedOut:
    // These kinds leave the state as it is.
    case Kind::LocallyClosed:
    case Kind::CidsExhausted:
      return;
  }
}

// Updates timers, ECN counts, pending acknowledgements and the spin bit for a packet that is
// authenticated and not a duplicate.
void Connection::on_packet_authenticated(Instant now, SpaceId space_id, std::optional<EcnCodepoint> ecn,
                                         std::optional<std::uint64_t> number, bool spin, bool is_1rtt) {
  total_authed_packets_ = congestion::sat_add(total_authed_packets_, 1);
  if (state_.is_established()) {
    if (auto interval = config_->keep_alive_interval()) {
      // Receiving pushes the keep-alive back just as sending does in finish_and_track_packet, so
      // it fires only on a quiet connection.
      timers_.set(Timer::KeepAlive, congestion::checked_add(now, *interval).value_or(Instant::max()));
    }
  }
  reset_idle_timeout(now, space_id);
  // Allows the next ack-eliciting packet we send to restart the idle timer once more.
  permit_idle_reset_ = true;
  auto& space_state = space_mut(space_id);
  if (ecn) {
    receiving_ecn_ = true;
    switch (*ecn) {
      case EcnCodepoint::Ect0:
        space_state.ecn_received_counts.ect0 = congestion::sat_add(space_state.ecn_received_counts.ect0, 1);
        break;
      case EcnCodepoint::Ect1:
        space_state.ecn_received_counts.ect1 = congestion::sat_add(space_state.ecn_received_counts.ect1, 1);
        break;
      case EcnCodepoint::Ce:
        space_state.ecn_received_counts.ce = congestion::sat_add(space_state.ecn_received_counts.ce, 1);
        // A CE mark signals congestion, so the peer should hear of it at once and not after the
        // usual ack delay.
        space_state.pending_acks.set_immediate_ack_required();
        break;
    }
  }
  if (!number) return;
  if (!is_client()) {
    // A Handshake packet shows that the client has moved past the Initial keys, so the server no
    // longer needs that space.
    if (space_id == SpaceId::Handshake && space(SpaceId::Initial).crypto) {
      discard_space(now, SpaceId::Initial);
    } else if (space_id == SpaceId::Data && is_1rtt && zero_rtt_crypto_) {
      // The first 1-RTT packets may overtake late 0-RTT ones, so the server starts a timer instead
      // of dropping the 0-RTT keys at once.
      set_key_discard_timer(now, space_id);
    }
  }
  space_state.pending_acks.add_received(*number, now);
  // The comparison includes equality so that packet 0 counts while the largest is still 0.
  // Reordered older packets do not touch the spin bit. The client inverts it and the server echoes
  // it, so it flips once per round trip.
  if (*number >= space_state.largest_received_packet) {
    space_state.largest_received_packet = *number;
    spin_ = is_client() ? !spin : spin;
  }
}

// Picks the handler by connection state. The number is dereferenced only for protected packets,
// which have one.
std::expected<void, ConnectionError> Connection::process_decrypted_packet(Instant now, const SocketAddress& remote,
                                                                          std::optional<std::uint64_t> number,
                                                                          packet::Packet packet) {
  if (state_.is_established()) {
    if (!packet.header.is_protected()) {
      VLOG_TRACE(LOG_TARGET, "discarding unexpected pre-handshake packet");
      return {};
    }
    const SpaceId packet_space = packet.header.space();
    const bool is_0rtt = packet.header.is_0rtt();
    platform::Bytes payload = std::move(packet.payload).freeze();
    // Initial and Handshake packets may carry only a few frame types, so they have a stricter
    // handler of their own.
    auto processed = packet_space == SpaceId::Data
                         ? process_payload(now, remote, *number, is_0rtt, std::move(payload))
                         : process_early_payload(now, packet_space, std::move(payload));
    if (!processed) return std::unexpected(ConnectionError::transport(std::move(processed.error())));
    return {};
  }
  if (std::holds_alternative<state::Closed>(state_.value)) {
    // Retry and Version Negotiation carry no frames: whatever their bodies hold must not move
    // a closed connection on.
    if (!packet.header.is_protected()) return {};
    return process_closed_packet(std::move(packet.payload).freeze());
  }
  if (state_.is_closed()) return {};  // draining or drained
  return process_handshake_packet(now, remote, number, std::move(packet));
}

// After a local close only the peer's own close matters; it moves the connection to draining and
// ends the resending of ours.
std::expected<void, ConnectionError> Connection::process_closed_packet(platform::Bytes payload) {
  auto frames = frame::Iter::make(std::move(payload));
  if (!frames) return std::unexpected(ConnectionError::transport(std::move(frames.error())));
  while (auto item = frames->next_skipping_padding()) {
    if (!*item) {
      VLOG_DEBUG(LOG_TARGET, "frame decoding error: " + frame::debug_string(item->error()));
      // The connection is already closing, so a malformed frame is only logged and does not raise
      // a new error.
      continue;
    }
    const frame::Frame& frame = **item;
    if (frame.get_if<frame::Padding>() != nullptr) continue;
    stats_.frames_received.record(frame);
    if (frame.get_if<frame::Close>() != nullptr) {
      VLOG_TRACE(LOG_TARGET, "draining");
      state_.value = state::Draining{};
      return {};
    }
  }
  return {};
}

// Handles Initial and Handshake payloads, where padding, PING, CRYPTO, ACK and close are accepted
// and another frame type is a protocol violation.
std::expected<void, TransportError> Connection::process_early_payload(Instant now, SpaceId space_id,
                                                                      platform::Bytes payload) {
  // Read before the payload is moved into the iterator.
  const std::size_t payload_len = payload.size();
  auto frames = frame::Iter::make(std::move(payload));
  if (!frames) return std::unexpected(std::move(frames.error()));
  bool ack_eliciting = false;
  while (auto item = frames->next_skipping_padding()) {
    if (!*item) return std::unexpected(frame::to_transport_error(item->error()));
    const frame::Frame& frame = **item;
    if (frame.get_if<frame::Padding>() != nullptr) continue;
    stats_.frames_received.record(frame);
    ack_eliciting = ack_eliciting || frame.is_ack_eliciting();
    if (frame.get_if<frame::Ping>() != nullptr) continue;
    if (const auto* crypto = frame.get_if<frame::Crypto>()) {
      if (auto read = read_crypto(space_id, *crypto, payload_len); !read) return read;
    } else if (const auto* ack = frame.get_if<frame::Ack>()) {
      if (auto acked = on_ack_received(now, space_id, *ack); !acked) return acked;
    } else if (const auto* close = frame.get_if<frame::Close>()) {
      // The error is recorded here because success is returned and handle_packet then skips its
      // error branch. It still sees the change to draining and runs the close steps.
      error_ = ConnectionError::from_close(*close);
      state_.value = state::Draining{};
      return {};
    } else {
      TransportError error = TransportError::PROTOCOL_VIOLATION("illegal frame type in handshake");
      // Lets the close sent to the peer name the offending frame type.
      error.frame = frame.ty();
      return std::unexpected(std::move(error));
    }
  }
  // Handshake progress waits on these packets, so their acknowledgement is not delayed.
  if (ack_eliciting) space_mut(space_id).pending_acks.set_immediate_ack_required();
  // Runs once after all frames, so the output covers every CRYPTO frame in the packet.
  write_crypto();
  return {};
}

// Compares the peer's cumulative ECN counts with the last ones accepted for this space.
// Implausible counts turn marking off for the path, and a plausible rise in CE is passed on as
// congestion.
void Connection::process_ecn(Instant now, SpaceId space_id, std::uint64_t newly_acked, const frame::EcnCounts& ecn,
                             Instant largest_sent_time, std::uint64_t largest_acked,
                             const congestion::LostPacketRecord& largest_record) {
  auto& space_state = space_mut(space_id);
  const frame::EcnCounts& old = space_state.ecn_peer_counts;
  std::optional<std::string_view> failure;
  // The counts are cumulative, so a lower value than before cannot be right.
  if (ecn.ect0 < old.ect0) {
    failure = "peer ECT(0) count regression";
  } else if (ecn.ect1 < old.ect1) {
    failure = "peer ECT(1) count regression";
  } else if (ecn.ce < old.ce) {
    failure = "peer CE count regression";
  } else {
    const std::uint64_t ect0 = ecn.ect0 - old.ect0;
    const std::uint64_t ect1 = ecn.ect1 - old.ect1;
    const std::uint64_t ce = ecn.ce - old.ce;
    // Each newly acknowledged packet must show up as ECT(0) or CE. For 10 packets, 7 ECT(0) and 3
    // CE pass; a sum of 9 means marks were erased, and 8 ECT(0) with 2 ECT(1) means they were
    // altered.
    if (congestion::sat_add(congestion::sat_add(ect0, ect1), ce) < newly_acked) {
      failure = "ECN bleaching";
    } else if (ect1 != 0 || congestion::sat_add(ect0, ce) < newly_acked) {
      failure = "ECN corruption";
    }
  }
  if (failure) {
    VLOG_DEBUG(LOG_TARGET, "halting ECN due to verification failure: " + std::string(*failure));
    path_.ecn_marking = false;
    space_state.ecn_peer_counts = {};
    return;
  }
  // old refers to the stored counts, which the next line overwrites, so the comparison has to come
  // first.
  const bool ce_increased = ecn.ce > old.ce;
  space_state.ecn_peer_counts = ecn;
  if (!ce_increased) return;
  lost_packets_.invalidate(now);
  path_.pacing.interrupt(now);
  stats_.path.congestion_events = congestion::sat_add(stats_.path.congestion_events, 1);
  // Reported once per ACK however many CE marks it adds, and not at all when the CE count stays
  // the same.
  path_.congestion->on_congestion_event(now, largest_sent_time, false, true, 0, largest_acked, space_id,
                                        largest_record);
}

}  // namespace veltra_proto::connection
