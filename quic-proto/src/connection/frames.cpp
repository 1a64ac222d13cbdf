// Frames of 0-RTT and 1-RTT packets, and migration to a new remote address.

#include "platform/log.hpp"
#include "veltra_proto/connection/connection.hpp"

namespace veltra_proto::connection {

std::expected<void, TransportError> Connection::process_payload(Instant, const SocketAddress&, std::uint64_t,
                                                                const packet::Packet&) {
  return {};
}

std::expected<void, TransportError> Connection::on_new_connection_id(const frame::NewConnectionId&) { return {}; }

std::expected<void, TransportError> Connection::on_ack_frequency(Instant, const frame::AckFrequency&) { return {}; }

void Connection::migrate(Instant, const SocketAddress&) {}

}  // namespace veltra_proto::connection
