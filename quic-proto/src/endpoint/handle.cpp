// Received datagrams: routing to a connection, Version Negotiation for unknown versions and
// stateless resets for packets of connections this endpoint no longer knows.

#include "platform/log.hpp"
#include "veltra_proto/coding.hpp"
#include "veltra_proto/endpoint/endpoint.hpp"

namespace veltra_proto::endpoint {

namespace handle_detail {

// The version a Version Negotiation packet lists first, so that clients see that unknown
// versions are tolerated (RFC 9000 §6.3); another one when the client used this one.
constexpr std::uint32_t GREASE_VERSION = 0x0a1a2a3a;
// Both values follow the 0x?a?a?a?a pattern that RFC 9000 reserves for exercising negotiation, so
// neither can clash with a real version.
constexpr std::uint32_t GREASE_VERSION_ALTERNATE = 0x0a1a2a4a;

// A stateless reset is 5 unpredictable bytes at least, then the 16-byte token (RFC 9000
// §10.3), and must be shorter than what caused it.
constexpr std::size_t MIN_RESET_PADDING = 5;
// Up to this much room the padding is as long as allowed; beyond it, this is the lower end of a
// random range, giving resets of at least 25 + 16 = 41 bytes.
constexpr std::size_t MAX_RESET_PADDING_FLOOR = 25;

}  // namespace handle_detail

// Yields nullopt when the datagram needs no action from the caller. When the outcome is a
// Response, its bytes are in buf and the outcome itself only carries size and addresses, so buf
// must be sent before it is reused.
std::optional<DatagramOutcome> Endpoint::handle(Instant now, const SocketAddress& remote,
                                                std::optional<IpAddress> local_ip, std::optional<EcnCodepoint> ecn,
                                                BytesMut data, std::vector<std::uint8_t>& buf) {
  // Read before data is moved into the decoder. It covers the whole datagram, coalesced packets
  // included, and both the minimum-size checks and the reset length depend on it.
  const std::size_t datagram_len = data.size();
  // A short header does not state how long its destination ID is, so the parser is given the
  // length that this endpoint's own generator produces.
  auto decoded = PartialDecode::decode(std::move(data), packet::FixedLengthConnectionIdParser{cid_generator_->cid_len()},
                                       config_->supported_versions(), config_->grease_quic_bit());
  if (!decoded) {
    if (const auto* unsupported = std::get_if<packet::UnsupportedVersion>(&decoded.error())) {
      if (!server_config_) {
        VLOG_DEBUG(LOG_TARGET, "dropping packet with unsupported version");
        return std::nullopt;
      }
      // Answering only full-sized datagrams keeps a small packet with a forged source address from
      // drawing a larger reply.
      if (datagram_len < MIN_INITIAL_DATAGRAM) {
        VLOG_DEBUG(LOG_TARGET, "ignoring short packet with unsupported version");
        return std::nullopt;
      }
      VLOG_TRACE(LOG_TARGET, "sending version negotiation");
      return version_negotiation(*unsupported, remote, local_ip, buf);
    }
    VLOG_TRACE(LOG_TARGET, "malformed header: " + packet::to_string(decoded.error()));
    return std::nullopt;
  }

  PartialDecode& partial = decoded->packet;
  const FourTuple addresses{remote, local_ip};
  const ConnectionId dst_cid = partial.dst_cid();

  // route has two ways to report a match: a connection through its return value, a pending attempt
  // through this variable. Both empty means the packet belongs to nothing known here.
  std::optional<RouteDatagramTo> initial_route;
  if (auto handle = route(partial, addresses, &initial_route)) {
    return Routed{*handle, connection::ConnectionEvent{connection::DatagramConnectionEvent{
                               now, remote, ecn, std::move(partial), std::move(decoded->rest)}}};
  }
  if (initial_route) {
    // The get cannot fail: route turns a RouteToConnection into a returned handle and stores a
    // route only when it is the other kind.
    return buffer_for_incoming(std::get<RouteToIncoming>(*initial_route).buffer_index,
                               connection::DatagramConnectionEvent{now, remote, ecn, std::move(partial),
                                                                   std::move(decoded->rest)});
  }

  // Nothing claimed the packet, so an Initial is a new attempt for a server. An endpoint without a
  // server configuration cannot start one and answers with a reset instead.
  if (partial.is_initial()) {
    if (!server_config_) {
      VLOG_DEBUG(LOG_TARGET, "packet for unrecognized connection " + to_string(dst_cid));
      return stateless_reset(now, datagram_len, addresses, dst_cid, buf);
    }
    return handle_first_packet(now, addresses, ecn, std::move(partial), std::move(decoded->rest), datagram_len, buf);
  }
  if (partial.has_long_header()) {
    VLOG_DEBUG(LOG_TARGET, "ignoring non-initial packet for unknown connection " + to_string(dst_cid));
    return std::nullopt;
  }
  if (!cid_generator_->validate(dst_cid)) {
    VLOG_DEBUG(LOG_TARGET, "dropping packet with invalid CID");
    return std::nullopt;
  }
  // Reset tokens are derived from the destination ID, so with an empty one there is nothing to
  // build a reset from and the packet is dropped.
  if (!dst_cid.empty()) return stateless_reset(now, datagram_len, addresses, dst_cid, buf);
  VLOG_TRACE(LOG_TARGET, "dropping unrecognized short packet without ID");
  return std::nullopt;
}

// Lookups run from the most specific key to the least: issued ID, the client's initial ID, the
// address pair, then the reset token. The first match wins.
std::optional<ConnectionHandle> Endpoint::route(const PartialDecode& decode, const FourTuple& addresses,
                                                std::optional<RouteDatagramTo>* initial_route) const {
  const ConnectionId& dst_cid = decode.dst_cid();
  if (!dst_cid.empty()) {
    if (auto handle = index_.by_issued(dst_cid)) return handle;
  }
  // Only these two packet types still carry the ID the client picked for itself; later packets use
  // one that the server issued, which the lookup above finds.
  if (decode.is_initial() || decode.is_0rtt()) {
    if (auto route = index_.by_initial(dst_cid)) {
      if (const auto* to_connection = std::get_if<RouteToConnection>(&*route)) return to_connection->handle;
      *initial_route = *route;
      return std::nullopt;
    }
  }
  // Without an ID the address pair is the only key left, so it is not consulted for packets that
  // do carry one.
  if (dst_cid.empty()) {
    if (auto handle = index_.by_address(addresses)) return handle;
  }
  // For a short header the first packet is the whole datagram.
  const ByteView packet = decode.data();
  // A peer that lost its state sends what looks like a short-header packet ending in the token.
  // The ID read from it is random, so the earlier ID lookups normally miss and the last 16 bytes
  // decide.
  if (packet.size() >= ResetToken::SIZE) {
    if (auto handle = index_.by_reset_token(addresses.remote, packet.last(ResetToken::SIZE))) return handle;
  }
  return std::nullopt;
}

std::optional<DatagramOutcome> Endpoint::version_negotiation(const packet::UnsupportedVersion& header,
                                                             const SocketAddress& remote,
                                                             std::optional<IpAddress> local_ip,
                                                             std::vector<std::uint8_t>& buf) {
  buf.clear();
  // The long-header and fixed bits set, the other bits random.
  const auto random = static_cast<std::uint8_t>(rng_.next_u32() | packet::FIXED_BIT);
  // The client's own identifiers go back to it, its source ID first, so that it can match the
  // reply to its attempt.
  Header(packet::VersionNegotiateHeader{random, header.src_cid, header.dst_cid}).encode(buf);
  // A client that offered 0x0a1a2a3a is shown 0x0a1a2a4a. Clients discard a negotiation packet
  // that lists the version they just tried.
  put_u32(buf, header.version == handle_detail::GREASE_VERSION ? handle_detail::GREASE_VERSION_ALTERNATE
                                                                : handle_detail::GREASE_VERSION);
  for (std::uint32_t version : config_->supported_versions()) put_u32(buf, version);
  return Response{OutgoingDatagram{remote, std::nullopt, buf.size(), std::nullopt, local_ip}};
}

// Applies the rate limit, then the size limit, and only then writes random padding followed by the
// token.
std::optional<DatagramOutcome> Endpoint::stateless_reset(Instant now, std::size_t inciting_len,
                                                         const FourTuple& addresses, const ConnectionId& dst_cid,
                                                         std::vector<std::uint8_t>& buf) {
  // One timestamp serves the whole endpoint, not one per peer. A packet dropped by either check
  // leaves it unchanged, so suppressed resets do not extend the waiting time.
  if (last_stateless_reset_ && *last_stateless_reset_ + config_->reset_spacing() > now) {
    VLOG_DEBUG(LOG_TARGET, "ignoring unexpected packet within minimum stateless reset interval");
    return std::nullopt;
  }
  // The limit is 16 + 5 = 21: a 21-byte datagram is ignored, while 22 bytes give 5 bytes of
  // padding and a 21-byte reset.
  if (inciting_len <= ResetToken::SIZE + handle_detail::MIN_RESET_PADDING) {
    VLOG_DEBUG(LOG_TARGET, "ignoring unexpected " + std::to_string(inciting_len) +
                               " byte packet: not larger than minimum stateless reset size");
    return std::nullopt;
  }
  VLOG_DEBUG(LOG_TARGET, "sending stateless reset for " + to_string(dst_cid) + " to " + to_string(addresses.remote));
  last_stateless_reset_ = now;

  // One byte shorter than the inciting datagram at most, so resets cannot loop.
  const std::size_t max_padding = inciting_len - ResetToken::SIZE - 1;
  // For 42 bytes max_padding is 25 and is used as is. For 100 bytes it is 83, so the padding is
  // drawn from 25 to 82 and the reset is 41 to 98 bytes long. The range is never empty, since this
  // branch needs max_padding of at least 26.
  const std::size_t padding =
      max_padding <= handle_detail::MAX_RESET_PADDING_FLOOR
          ? max_padding
          : static_cast<std::size_t>(rng_.in_range_inclusive(handle_detail::MAX_RESET_PADDING_FLOOR, max_padding - 1));
  buf.assign(padding, 0);
  // Fills all of buf, so it has to run before the token is appended.
  rng_.fill_bytes(buf);
  // A short header: fixed bit set, long-header bit clear.
  buf[0] = static_cast<std::uint8_t>(packet::FIXED_BIT | (buf[0] >> 2));
  // The same key and ID give the same token that accept announced for that ID, which is how the
  // peer recognises the reset even though the connection state is gone.
  const ResetToken token(*config_->stateless_reset_key(), dst_cid);
  buf.insert(buf.end(), token.bytes().begin(), token.bytes().end());
  return Response{OutgoingDatagram{addresses.remote, std::nullopt, buf.size(), std::nullopt, addresses.local_ip}};
}

}  // namespace veltra_proto::endpoint
