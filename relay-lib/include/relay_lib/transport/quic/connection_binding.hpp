#pragma once
// The channel handshake's exporter binding of a live relay connection: its negotiated
// protocol and its TLS exporter (RFC 8446 section 7.5, RFC 9001 section 4).

#include <expected>

#include "relay_lib/transport/channel_handshake.hpp"
#include "veltra/connection.hpp"

namespace relay_lib::transport::channel_handshake {

// SessionProtocolNotNegotiated before the handshake has a protocol or for one that is not a
// session protocol ("hq-29"); Exporter when the TLS session cannot export.
std::expected<ExporterBinding, ChannelHandshakeError> channel_exporter_binding(const veltra::Connection& connection);

}  // namespace relay_lib::transport::channel_handshake
