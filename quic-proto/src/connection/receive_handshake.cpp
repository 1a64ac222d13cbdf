// Packets that arrive while the handshake runs: Retry, Version Negotiation, Initial and
// Handshake packets, and the handshake's completion.

#include "platform/log.hpp"
#include "veltra_proto/connection/connection.hpp"

namespace veltra_proto::connection {

std::expected<void, ConnectionError> Connection::process_handshake_packet(Instant, const SocketAddress&,
                                                                          std::optional<std::uint64_t>,
                                                                          packet::Packet) {
  return {};
}

std::expected<void, ConnectionError> Connection::handle_retry(Instant, const packet::Packet&) { return {}; }

std::expected<void, ConnectionError> Connection::handle_version_negotiation(const packet::Packet&) { return {}; }

std::expected<void, ConnectionError> Connection::client_handshake_complete(Instant) { return {}; }

void Connection::forget_data_space_packets(bool) {}

}  // namespace veltra_proto::connection
