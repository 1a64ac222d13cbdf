// CRYPTO data to and from the TLS session, key installation and discard, 0-RTT and the
// peer's transport parameters.

#include "congestion/arith.hpp"
#include "platform/log.hpp"
#include "veltra_proto/connection/connection.hpp"

namespace veltra_proto::connection {

namespace handshake_detail {

// The TLS alert for a missing quic_transport_parameters extension (RFC 9001 §8.2).
constexpr std::uint8_t MISSING_EXTENSION_ALERT = 0x6d;
// Values announced above 65,535 are cut to it before MTU discovery sees them; a UDP length field
// has 16 bits.
constexpr std::uint64_t PEER_MAX_UDP_PAYLOAD_CAP = 65'535;

std::string space_name(SpaceId space) { return std::string(packet::debug_name(space)); }

// Milliseconds as a duration, saturating; 0 means no limit.
std::optional<Duration> idle_limit_millis(std::uint64_t millis) {
  if (millis == 0) return std::nullopt;
  // The clamp to INT64_MAX must come before the cast to the signed count, or a huge value would
  // turn negative.
  return congestion::sat_mul(Duration(std::chrono::milliseconds(1)),
                             static_cast<Duration::rep>(std::min<std::uint64_t>(millis, INT64_MAX)));
}

}  // namespace handshake_detail

// Drains the TLS session until it yields neither bytes nor keys. One write_handshake call may
// return both, and its bytes belong to the level in use before the new keys: space_id is therefore
// read first, so bytes returned along with the Handshake keys still go out in Initial packets.
void Connection::write_crypto() {
  for (;;) {
    const SpaceId space_id = highest_space_;
    std::vector<std::uint8_t> outgoing;
    if (auto keys = crypto_->write_handshake(outgoing)) {
      // Keys released while already in the Data space have no level to go to.
      if (space_id != SpaceId::Data) {
        const SpaceId next = space_id == SpaceId::Initial ? SpaceId::Handshake : SpaceId::Data;
        VLOG_TRACE(LOG_TARGET, handshake_detail::space_name(next) + " keys ready");
        // The following key generation is prepared together with the first 1-RTT keys, because
        // update_keys does nothing without it.
        if (next == SpaceId::Data) next_crypto_ = crypto_->next_1rtt_keys();
        space_mut(next).crypto = std::move(*keys);
        highest_space_ = next;
        // Once a client has 1-RTT keys it sends no more 0-RTT packets. A server keeps the early
        // keys here, as delayed 0-RTT packets may still arrive.
        if (next == SpaceId::Data && is_client()) zero_rtt_crypto_.reset();
      }
    }
    // No bytes but a level change means that the new level may have output, so the session is
    // asked again.
    if (outgoing.empty()) {
      if (space_id == highest_space_) return;
      continue;
    }
    auto& space_state = space_mut(space_id);
    platform::Bytes bytes = platform::Bytes::from_vector(std::move(outgoing));
    // Keeps the first bytes a client writes in the Initial space. An offset of 0 identifies them,
    // so this has to come before the offset advances.
    if (auto* handshake = std::get_if<state::Handshake>(&state_.value);
        handshake != nullptr && space_id == SpaceId::Initial && space_state.crypto_offset == 0 && is_client()) {
      handshake->client_hello = bytes;
    }
    // Offsets run separately in each space: 300 bytes followed by 100 become frames at offsets 0
    // and 300.
    const std::uint64_t offset = space_state.crypto_offset;
    space_state.crypto_offset += bytes.size();
    VLOG_TRACE(LOG_TARGET, "wrote " + std::to_string(bytes.size()) + " " + handshake_detail::space_name(space_id) +
                               " CRYPTO bytes");
    space_state.pending.crypto.push_back(frame::Crypto{offset, std::move(bytes)});
  }
}

// Buffers handshake bytes of one space and feeds whatever has become contiguous to the TLS
// session.
std::expected<void, TransportError> Connection::read_crypto(SpaceId space_id, const frame::Crypto& frame,
                                                            std::size_t payload_len) {
  SpaceId expected = SpaceId::Data;
  if (state_.is_handshake()) expected = highest_space_ == SpaceId::Initial ? SpaceId::Initial : SpaceId::Handshake;

  auto& space_state = space_mut(space_id);
  const std::uint64_t end = congestion::sat_add(frame.offset, frame.data.size());
  const std::uint64_t consumed = space_state.crypto_stream.bytes_consumed();
  // Repeated data from an earlier level is harmless and passes, but new data there is an error.
  // With 300 bytes consumed, a frame ending at 300 is accepted and one ending at 301 is refused.
  if (space_id < expected && end > consumed) {
    VLOG_WARN(LOG_TARGET, "received new " + handshake_detail::space_name(space_id) + " CRYPTO data when expecting " +
                              handshake_detail::space_name(expected));
    return std::unexpected(TransportError::PROTOCOL_VIOLATION("new data at unexpected encryption level"));
  }
  // Measures from the consumed position to the frame's end, gaps included: 1,000 consumed and an
  // end of 5,000 count as 4,000. The check precedes the insert, so an oversized frame is never
  // buffered.
  if (end > consumed && end - consumed > config_->crypto_backlog_limit()) {
    return std::unexpected(TransportError::CRYPTO_BUFFER_EXCEEDED(""));
  }
  // A true result reports failure, not success: the data has too many gaps.
  if (space_state.crypto_stream.insert(frame.offset, frame.data, payload_len)) {
    return std::unexpected(TransportError::INTERNAL_ERROR(std::string(REASON_CRYPTO_TOO_MANY_GAPS)));
  }
  while (auto chunk = space_state.crypto_stream.read(SIZE_MAX, true)) {
    VLOG_TRACE(LOG_TARGET, "consumed " + std::to_string(chunk->bytes.size()) + " CRYPTO bytes");
    auto read = crypto_->read_handshake(chunk->bytes.view());
    if (!read) return std::unexpected(std::move(read.error()));
    if (*read) events_.push_back(Event::handshake_data_available());
  }
  return {};
}

// Drops a space's keys along with everything waiting on them. Its packets are not requeued, since
// nothing can be sent there any more, and the timer is set last because the loss time and
// in-flight counts it depends on have just changed.
void Connection::discard_space(Instant now, SpaceId space_id) {
  VLOG_TRACE(LOG_TARGET, "discarding " + handshake_detail::space_name(space_id) + " keys");
  if (space_id == SpaceId::Initial) {
    // Only Initial packets carry the token, so it has no use after them.
    if (auto* client = std::get_if<ClientSide>(&side_)) client->token = platform::Bytes{};
  }
  auto& space_state = space_mut(space_id);
  space_state.crypto.reset();
  space_state.last_ack_eliciting_time.reset();
  space_state.loss_time.reset();
  forget_sent_packets(space_id, false);
  set_loss_detection_timer(now);
}

void Connection::forget_sent_packets(SpaceId space_id, bool requeue) {
  auto& space_state = space_mut(space_id);
  std::vector<std::uint64_t> numbers;
  numbers.reserve(space_state.sent_packets.size());
  // The numbers are copied first because take() removes entries from the map that would otherwise
  // be iterated.
  for (const auto& [number, packet] : space_state.sent_packets) numbers.push_back(number);
  for (std::uint64_t number : numbers) {
    auto packet = space_state.take(number);
    // The controller hears only of packets sent on the current path. The in-flight removal below
    // covers the others as well.
    if (packet->path_generation == path_.path_generation && number >= space_state.path_start_packet_number) {
      path_.congestion->on_packet_discarded(packet->size, number, space_id);
    }
    remove_in_flight(*packet);
    if (requeue) {
      if (auto frames = packet->retransmits.take()) space_state.pending |= std::move(*frames);
    }
  }
}

void Connection::init_0rtt() {
  auto keys = crypto_->early_crypto();
  if (!keys) return;
  // A client sends 0-RTT data before the server has answered, so it needs the limits remembered
  // from the earlier session. Without them 0-RTT stays off and the normal handshake goes on.
  if (is_client()) {
    auto remembered = crypto_->transport_parameters();
    if (!remembered || !*remembered) {
      VLOG_ERROR(LOG_TARGET, "session ticket has malformed transport parameters: " +
                                 (remembered ? std::string("absent") : to_string(remembered.error())));
      return;
    }
    TransportParameters params = std::move(**remembered);
    // These values belonged to the earlier connection and may not be reused (RFC 9000 §7.4.1). The
    // two ACK delay settings return to their defaults until the real parameters arrive.
    params.initial_src_cid.reset();
    params.original_dst_cid.reset();
    params.retry_src_cid.reset();
    params.preferred_address.reset();
    params.stateless_reset_token.reset();
    params.min_ack_delay.reset();
    params.ack_delay_exponent = TransportParameters{}.ack_delay_exponent;
    params.max_ack_delay = TransportParameters{}.max_ack_delay;
    set_peer_params(params);
  }
  VLOG_TRACE(LOG_TARGET, "0-RTT enabled");
  zero_rtt_enabled_ = true;
  zero_rtt_crypto_ = std::move(*keys);
}

// Malformed parameters return the session's own error; absent ones become a TLS alert.
std::expected<TransportParameters, TransportError> Connection::take_peer_params() {
  auto params = crypto_->transport_parameters();
  if (!params) return std::unexpected(std::move(params.error()));
  if (!*params) {
    return std::unexpected(TransportError{transport_error::Code::crypto(handshake_detail::MISSING_EXTENSION_ALERT),
                                          std::nullopt, "transport parameters missing"});
  }
  return std::move(**params);
}

std::expected<void, TransportError> Connection::handle_peer_params(const TransportParameters& params) {
  // The identifiers seen in packet headers must match those in the TLS-protected parameters, which
  // exposes tampering with the first packets. Only a server sends the other two, so only a client
  // compares them; without a Retry, both sides of that comparison must be empty. Nothing is
  // applied before the check passes.
  bool authenticated = params.initial_src_cid == orig_rem_cid_;
  if (is_client()) {
    authenticated = authenticated && params.original_dst_cid == initial_dst_cid_ &&
                    params.retry_src_cid == retry_src_cid_;
  }
  if (!authenticated) return std::unexpected(TransportError::TRANSPORT_PARAMETER_ERROR("CID authentication failure"));
  set_peer_params(params);
  return {};
}

// With 0-RTT a client runs this twice, first with remembered parameters and then with the real
// ones.
void Connection::set_peer_params(const TransportParameters& params) {
  streams_.set_params(params);

  const auto local = config_->max_idle_timeout() ? handshake_detail::idle_limit_millis(
                                                       config_->max_idle_timeout()->into_inner())
                                                 : std::nullopt;
  const auto peer = handshake_detail::idle_limit_millis(params.max_idle_timeout.into_inner());
  // The shorter limit wins: 30 s and 10 s give 10 s. If one side sets no limit the other's
  // applies, and if neither does the connection has no idle timeout.
  if (local && peer) {
    idle_timeout_ = std::min(*local, *peer);
  } else {
    idle_timeout_ = local ? local : peer;
  }
  VLOG_TRACE(LOG_TARGET, "negotiated max idle timeout " +
                             (idle_timeout_ ? std::to_string(idle_timeout_->count()) + "ns" : std::string("none")));

  if (params.preferred_address) {
    frame::NewConnectionId preferred{1, 0, params.preferred_address->connection_id,
                                     params.preferred_address->stateless_reset_token};
    // The first identifier received: it always fits.
    (void)rem_cids_.insert(preferred);
  }

  ack_frequency_.set_peer_ack_delay_limit(
      congestion::sat_mul(Duration(std::chrono::milliseconds(1)),
                          static_cast<Duration::rep>(std::min<std::uint64_t>(params.max_ack_delay.into_inner(), INT64_MAX))));
  peer_params_ = params;

  const std::uint64_t peer_payload =
      std::min<std::uint64_t>(params.max_udp_payload_size.into_inner(), handshake_detail::PEER_MAX_UDP_PAYLOAD_CAP);
  path_.mtud.apply_peer_payload_limit(peer_payload);
}

// Prefers the space's own keys and falls back to 0-RTT keys in the Data space only. The pointer is
// borrowed from the stored keys, and null means that the space cannot be sent in now.
const crypto::PacketKey* Connection::local_packet_key(SpaceId space_id) const {
  if (const auto& keys = space(space_id).crypto) return keys->packet.local.get();
  if (space_id == SpaceId::Data && zero_rtt_crypto_) return zero_rtt_crypto_->packet.get();
  return nullptr;
}

}  // namespace veltra_proto::connection
