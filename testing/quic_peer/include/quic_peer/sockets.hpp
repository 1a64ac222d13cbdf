#pragma once
// Addresses and bound UDP sockets for test peers and tools.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <system_error>

#include "veltra_proto/token/socket_address.hpp"

namespace quic_peer {

using veltra_proto::IpAddress;
using veltra_proto::SocketAddress;

// A non-blocking UDP socket bound to the address (port 0: an ephemeral one). An IPv6
// wildcard socket is dual-stack.
std::expected<int, std::error_code> bind_udp(const SocketAddress& address);

// A UDP port on the address that was free a moment ago, for programs that cannot bind
// port 0 and tell which port they got.
std::expected<std::uint16_t, std::error_code> free_udp_port(const IpAddress& address);

}  // namespace quic_peer
