// Received datagrams: decoding, the per-packet steps and ECN validation.

#include "platform/log.hpp"
#include "veltra_proto/connection/connection.hpp"

namespace veltra_proto::connection {

void Connection::handle_coalesced(Instant, const SocketAddress&, std::optional<EcnCodepoint>, BytesMut) {}

void Connection::handle_decode(Instant, const SocketAddress&, std::optional<EcnCodepoint>, PartialDecode) {}

std::expected<void, ConnectionError> Connection::handle_packet(Instant, const SocketAddress&,
                                                               std::optional<EcnCodepoint>,
                                                               std::optional<packet::Packet>, bool) {
  return {};
}

void Connection::on_packet_authenticated(Instant, SpaceId, std::optional<EcnCodepoint>, std::optional<std::uint64_t>,
                                         bool, bool) {}

void Connection::apply_error_state(const ConnectionError&) {}

std::expected<void, ConnectionError> Connection::process_decrypted_packet(Instant, const SocketAddress&,
                                                                          std::optional<std::uint64_t>,
                                                                          packet::Packet) {
  return {};
}

std::expected<void, TransportError> Connection::process_early_payload(Instant, const packet::Packet&) { return {}; }

void Connection::process_ecn(Instant, SpaceId, std::uint64_t, const frame::EcnCounts&, Instant, std::uint64_t,
                             const congestion::LostPacketRecord&) {}

}  // namespace veltra_proto::connection
