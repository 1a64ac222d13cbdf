// The server role: a client's first Initial becomes a pending attempt, which the caller
// accepts (a server connection with its own TLS session), refuses or ignores.

#include <cstdio>

#include "packet/seal.hpp"
#include "platform/log.hpp"
#include "veltra_proto/config/local_transport_parameters.hpp"
#include "veltra_proto/endpoint/endpoint.hpp"
#include "veltra_proto/frame/frame.hpp"

namespace veltra_proto::endpoint {

namespace server_detail {

// Shorter destination identifiers are only ours, echoed after a Retry (RFC 9000 §7.2).
constexpr std::size_t MIN_INITIAL_DST_CID_LEN = 8;

// The longest result is "0x" plus eight digits and the terminator, 11 bytes, so the buffer cannot
// overflow. Leading zeros are not printed: version 1 gives "0x1".
std::string hex_version(std::uint32_t version) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", version);
  return text;
}

}  // namespace server_detail

// Moving hands the duty to warn to the target and disarms the source, so a moved-from Incoming is
// destroyed silently.
IncomingImproperDropWarner& IncomingImproperDropWarner::operator=(IncomingImproperDropWarner&& other) noexcept {
  armed_ = std::exchange(other.armed_, false);
  return *this;
}

// Only logs. The attempt's buffer slot and its route stay in the endpoint until clean_up_incoming
// runs, which is the leak the message speaks of.
IncomingImproperDropWarner::~IncomingImproperDropWarner() {
  if (armed_) {
    VLOG_WARN(LOG_TARGET,
              "veltra_proto::Incoming dropped without passing to Endpoint::accept/refuse/retry/ignore (may cause "
              "memory leak and eventual inability to accept new connections)");
  }
}

// Expects a server configuration and an Initial packet, both checked by handle. The checks come
// before any change to the endpoint's state, so each early return leaves no slot or route behind.
// Faults that the client should hear about yield a sealed close; the rest are dropped silently.
std::optional<DatagramOutcome> Endpoint::handle_first_packet(Instant now, const FourTuple& addresses,
                                                             std::optional<EcnCodepoint> ecn, PartialDecode decode,
                                                             std::optional<BytesMut> rest, std::size_t datagram_len,
                                                             std::vector<std::uint8_t>& buf) {
  const ServerConfig& server = *server_config_;
  // A reference into decode, so it must not be read once decode is moved below.
  const auto& sealed = std::get<packet::SealedInitial>(decode.sealed());
  const ConnectionId dst_cid = sealed.dst_cid;
  if (datagram_len < MIN_INITIAL_DATAGRAM) {
    VLOG_DEBUG(LOG_TARGET, "ignoring short initial for connection " + to_string(dst_cid));
    return std::nullopt;
  }
  // Dropping without an answer costs nothing and lets the client's retransmission succeed later,
  // when an attempt or connection has ended.
  if (cids_exhausted() || pending_attempts() >= server.max_incoming()) {
    VLOG_DEBUG(LOG_TARGET, "ignoring initial for connection " + to_string(dst_cid) + " due to saturation");
    return std::nullopt;
  }
  // Initial keys follow from the version and the client's chosen destination ID alone, so they are
  // available before any handshake. They also seal the closes sent from here.
  auto keys = server.crypto()->initial_keys(sealed.version, dst_cid);
  if (!keys) {
    VLOG_DEBUG(LOG_TARGET, "ignoring initial packet version " + server_detail::hex_version(sealed.version) +
                               " unsupported by cryptographic layer");
    return std::nullopt;
  }
  // The token is a half-open range in the packet, so equal ends mean that there is none.
  const bool has_token = sealed.token_end > sealed.token_start;
  // With 4-byte local IDs, a 4-byte destination ID passes only when a token comes with it; without
  // a token, or with 5 bytes, the attempt is closed. IDs of 8 bytes or more pass regardless.
  if (dst_cid.size() < server_detail::MIN_INITIAL_DST_CID_LEN &&
      (!has_token || dst_cid.size() != cid_generator_->cid_len())) {
    VLOG_DEBUG(LOG_TARGET, "rejecting connection due to invalid DCID length " + std::to_string(dst_cid.size()));
    return Response{initial_close(sealed.version, addresses, *keys, sealed.src_cid,
                                  TransportError::PROTOCOL_VIOLATION("invalid destination CID length"), buf)};
  }

  // Removing header protection changes the bytes; the connection that accepts the attempt
  // decodes the packet again from the copy.
  BytesMut original = BytesMut::copy_from(decode.data());
  // Only the header key is used here. The payload stays unauthenticated until accept feeds the
  // packet to a connection.
  auto packet = std::move(decode).finish(keys->header.remote.get());
  if (!packet) {
    VLOG_TRACE(LOG_TARGET, "unable to decode initial packet: " + packet::to_string(packet.error()));
    return std::nullopt;
  }
  // These bits are covered by header protection, so they can be judged only after finish has
  // removed it.
  if (!packet->reserved_bits_valid()) {
    VLOG_DEBUG(LOG_TARGET, "dropping connection attempt with invalid reserved bits");
    return std::nullopt;
  }
  const auto& header = std::get<packet::InitialHeader>(packet->header);
  // Also yields what accept needs later: the original destination ID, the Retry source ID and
  // whether the address is validated.
  auto token = IncomingToken::from_header(header.token, header.dst_cid, addresses.remote, server.token_check());
  if (!token) {
    VLOG_DEBUG(LOG_TARGET, "rejecting invalid retry token");
    return Response{initial_close(header.version, addresses, *keys, header.src_cid,
                                  TransportError::INVALID_TOKEN(""), buf)};
  }

  // Slots are emptied rather than erased, so the index held by an Incoming and by the routing
  // table stays valid. With three slots, of which slot 1 is free, the next attempt gets 1; with
  // none free it gets 3.
  std::size_t buffer_index;
  if (free_buffers_.empty()) {
    buffer_index = pending_attempt_buffers_.size();
    pending_attempt_buffers_.emplace_back(IncomingBuffer{});
  } else {
    buffer_index = free_buffers_.back();
    free_buffers_.pop_back();
    pending_attempt_buffers_[buffer_index] = IncomingBuffer{};
  }
  // From here on, further Initial and 0-RTT packets with this ID reach buffer_for_incoming instead
  // of starting a second attempt.
  index_.insert_initial_incoming(header.dst_cid, buffer_index);

  Incoming incoming;
  incoming.received_at_ = now;
  incoming.addresses_ = addresses;
  incoming.ecn_ = ecn;
  incoming.header_ = header;
  // The copy with header protection still in place, because accept runs the decoder on it from the
  // start.
  incoming.packet_ = std::move(original);
  incoming.rest_ = std::move(rest);
  incoming.crypto_ = std::move(*keys);
  incoming.token_ = std::move(*token);
  incoming.buffer_index_ = buffer_index;
  return NewConnection{std::move(incoming)};
}

// Gives nullopt in all cases, since storing a datagram is nothing the caller has to act on.
std::optional<DatagramOutcome> Endpoint::buffer_for_incoming(std::size_t buffer_index,
                                                             connection::DatagramConnectionEvent event) {
  auto& buffer = pending_attempt_buffers_[buffer_index];
  if (!server_config_ || !buffer) return std::nullopt;
  // Counts the first packet and whatever was coalesced behind it. Limits are inclusive: with a
  // limit of 10000 and 9000 bytes held, 1000 more are kept but 1200 are dropped.
  const std::uint64_t size = event.first_decode.len() + (event.remaining ? event.remaining->size() : 0);
  // Beyond either limit the datagram is dropped; the client sends it again.
  if (buffer->bytes + size <= server_config_->incoming_buffer_size() &&
      pending_attempt_bytes_ + size <= server_config_->incoming_buffer_size_total()) {
    // The per-attempt and total counters must grow together, as clean_up_incoming later subtracts
    // the first from the second.
    buffer->datagrams.push_back(std::move(event));
    buffer->bytes += size;
    pending_attempt_bytes_ += size;
  }
  return std::nullopt;
}

// Releases the route, the byte count and the slot of an attempt. accept, refuse and ignore all go
// through it.
void Endpoint::clean_up_incoming(const Incoming& incoming) {
  if (const auto route = index_.by_initial(incoming.header_.dst_cid)) {
    const auto* to_incoming = std::get_if<RouteToIncoming>(&*route);
    // The ID may by now lead to a connection or to another attempt, and that route must survive.
    if (to_incoming != nullptr && to_incoming->buffer_index == incoming.buffer_index_) {
      index_.remove_initial(incoming.header_.dst_cid);
    }
  }
  auto& buffer = pending_attempt_buffers_[incoming.buffer_index_];
  // Stops an already empty slot from entering the free list again, where a duplicate index would
  // give one slot to two attempts.
  if (!buffer) return;
  // Has to precede the reset, which discards the count.
  pending_attempt_bytes_ -= buffer->bytes;
  buffer.reset();
  free_buffers_.push_back(incoming.buffer_index_);
}

// Releases the pending attempt first, then checks whether a connection is possible, registers an
// ID, starts TLS, and finally replays the stored packets into the new connection. Failures after
// the ID is registered have to undo that registration.
std::expected<NewConnectionResult, AcceptError> Endpoint::accept(Incoming incoming, Instant now,
                                                                 std::vector<std::uint8_t>& buf,
                                                                 std::shared_ptr<const ServerConfig> server_config) {
  // Done first so that no exit path below triggers the warning.
  incoming.warner_.dismiss();
  std::vector<connection::DatagramConnectionEvent> buffered;
  // Must happen before clean_up_incoming, which destroys the slot. The slot's byte count is
  // untouched by the move, so the total is still corrected properly.
  if (auto& buffer = pending_attempt_buffers_[incoming.buffer_index_]) buffered = std::move(buffer->datagrams);
  clean_up_incoming(incoming);

  if (!server_config) server_config = server_config_;
  // Writes the close into buf and pairs it with the error. It reads incoming.crypto_, so it may be
  // used only until add_connection takes those keys.
  const auto refuse_with = [&](ConnectionError cause) {
    return std::unexpected(AcceptError{
        std::move(cause), initial_close(incoming.version(), incoming.addresses_, incoming.crypto_,
                                        incoming.header_.src_cid, TransportError::CONNECTION_REFUSED(""), buf)});
  };
  if (!server_config) return refuse_with(ConnectionError::transport(TransportError::CONNECTION_REFUSED("")));
  // Checked again because connections accepted since the packet arrived may have used up the
  // remaining IDs.
  if (cids_exhausted()) {
    VLOG_DEBUG(LOG_TARGET, "refusing connection");
    return refuse_with(ConnectionError::cids_exhausted());
  }

  const ConnectionHandle handle = next_handle();
  const ConnectionId local_cid = new_cid(handle);
  // The client compares these IDs with the ones it saw on the wire, which exposes tampering with
  // the first packets or with a Retry (RFC 9000 §7.3).
  ServerTransportSettings server_params{
      .original_destination_connection_id = incoming.token_.orig_dst_cid,
      .retry_source_connection_id = incoming.token_.retry_src_cid,
      .stateless_reset_token = std::nullopt,
      .migration = server_config->migration(),
      .preferred_address = std::nullopt,
  };
  // Derived exactly as in stateless_reset, so that a later reset for this ID matches. An empty ID
  // gets no token.
  if (!local_cid.empty()) {
    const ResetToken token(*config_->stateless_reset_key(), local_cid);
    server_params.stateless_reset_token.emplace();
    std::copy(token.bytes().begin(), token.bytes().end(), server_params.stateless_reset_token->begin());
  }
  const TransportParameters params =
      local_transport_parameters(*server_config->transport(), *config_, *cid_generator_, local_cid,
                                 std::move(server_params), [this] { return rng_.next_u64(); });
  auto tls = server_config->crypto()->start_session(incoming.version(), params);
  if (!tls) {
    // Without this the routing table would keep an ID whose handle has no connection behind it.
    if (!local_cid.empty()) index_.remove_issued(local_cid);
    return refuse_with(ConnectionError::transport(TransportError::CONNECTION_REFUSED("")));
  }

  auto connection = add_connection(
      handle, NewConnectionArgs{.now = now,
                                .version = incoming.version(),
                                .initial_dst_cid = incoming.header_.dst_cid,
                                .local_cid = local_cid,
                                .remote_cid = incoming.header_.src_cid,
                                .addresses = incoming.addresses_,
                                .tls = std::move(*tls),
                                .transport = server_config->transport(),
                                .side = connection::ServerSideArgs{server_config, std::nullopt,
                                                                   incoming.token_.validated,
                                                                   incoming.header_.token},
                                .initial_keys = std::move(incoming.crypto_)});
  // Retransmissions of the client's first flight carry the identifier it chose.
  index_.insert_initial(incoming.header_.dst_cid, handle);

  // Uses the same parser and version settings as handle, so the stored packet is read the way it
  // was on arrival.
  auto first = PartialDecode::decode(std::move(incoming.packet_),
                                     packet::FixedLengthConnectionIdParser{cid_generator_->cid_len()},
                                     config_->supported_versions(), config_->grease_quic_bit());
  if (first) {
    // Carries the original arrival time rather than now, so time spent waiting for the caller is
    // not mistaken for network delay.
    connection->handle_event(connection::ConnectionEvent{connection::DatagramConnectionEvent{
        incoming.received_at_, incoming.addresses_.remote, incoming.ecn_, std::move(first->packet),
        std::move(incoming.rest_)}});
  }
  // Replayed after the first packet and in arrival order.
  for (auto& datagram : buffered) connection->handle_event(connection::ConnectionEvent{std::move(datagram)});
  // A first flight none of whose packets authenticated (forged with the public Initial keys,
  // or damaged) makes no connection: it would arm no timer and never end. Nothing is sent
  // back to an unauthenticated sender.
  if (!connection->is_closed() && connection->space(SpaceId::Initial).dedup.next() == 0) {
    // A next() of 0 means that no Initial packet number was ever recorded, hence none was
    // authenticated.
    VLOG_DEBUG(LOG_TARGET, "dropping connection attempt whose Initial failed authentication");
    // The caller never receives this connection, so nobody else would release its handle and
    // routes. The nullopt below tells the caller that there is no datagram to send.
    on_drained(handle);
    return std::unexpected(
        AcceptError{ConnectionError::transport(TransportError::CONNECTION_REFUSED("")), std::nullopt});
  }
  return NewConnectionResult{handle, std::move(connection)};
}

// Frees the attempt and leaves a sealed close in buf for the caller to send.
OutgoingDatagram Endpoint::refuse(Incoming incoming, std::vector<std::uint8_t>& buf) {
  incoming.warner_.dismiss();
  clean_up_incoming(incoming);
  return initial_close(incoming.version(), incoming.addresses_, incoming.crypto_, incoming.header_.src_cid,
                       TransportError::CONNECTION_REFUSED(""), buf);
}

// The client gets no answer. As the route is gone, its next Initial with the same ID counts as a
// new attempt.
void Endpoint::ignore(Incoming incoming) {
  incoming.warner_.dismiss();
  clean_up_incoming(incoming);
}

// Builds a whole Initial packet with a single close frame, without needing a connection: header,
// frame, room for the tag, then sealing in place.
OutgoingDatagram Endpoint::initial_close(std::uint32_t version, const FourTuple& addresses, const crypto::Keys& keys,
                                         const ConnectionId& remote_cid, const TransportError& reason,
                                         std::vector<std::uint8_t>& buf) {
  buf.clear();
  // The source ID comes straight from the generator and is tied to no handle. Number 0 fits in one
  // byte and must match the number given to seal_packet.
  const Header header(packet::InitialHeader{remote_cid, cid_generator_->generate_cid(), {},
                                            PacketNumber(PacketNumber::Width::U8, 0), version});
  const packet::HeaderEncoding encoding = header.encode(buf);
  const std::size_t tag_len = keys.packet.local->tag_len();
  frame::ConnectionClose close{reason.code, reason.frame, platform::Bytes::copy_from(platform::as_bytes(reason.reason))};
  // The reason may use only what header and tag leave of MIN_INITIAL_DATAGRAM, so the packet does
  // not outgrow that size.
  close.encode(buf, MIN_INITIAL_DATAGRAM - encoding.header_len - tag_len);
  // The tag's bytes must exist before sealing fills them in.
  buf.resize(buf.size() + tag_len);
  packet::seal_packet(buf, encoding, 0, *keys.packet.local, *keys.header.local);
  return OutgoingDatagram{addresses.remote, std::nullopt, buf.size(), std::nullopt, addresses.local_ip};
}

}  // namespace veltra_proto::endpoint
