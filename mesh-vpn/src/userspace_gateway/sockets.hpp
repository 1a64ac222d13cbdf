#pragma once
// The gateway's sockets towards the home network.

#include <expected>
#include <system_error>

#include "platform/net/ip.hpp"
#include "platform/runtime/async_fd.hpp"
#include "platform/runtime/task.hpp"

namespace mesh_vpn::userspace_gateway {

// A UDP socket bound to the unspecified address of the address's family with port 0 (the
// system picks the source address and port), connected to `address`, non-blocking and
// registered with the current runtime; or the system's error (the socket is closed then).
std::expected<platform::runtime::AsyncFd, std::error_code> connect_udp(const platform::net::SocketAddr& address);

// A TCP connection to `address` from an address and port the system picks, with urgent data
// kept in the normal stream and no-delay on, non-blocking on the current runtime; or the
// system's error (the refusal of a port where nothing listens, for one). Sets no deadline:
// the caller bounds the wait.
platform::runtime::Task<std::expected<platform::runtime::AsyncFd, std::error_code>> connect_tcp(
    platform::net::SocketAddr address);

}  // namespace mesh_vpn::userspace_gateway
