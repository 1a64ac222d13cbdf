#pragma once
// The host's TCP connections towards the destinations the gateway forwards to.

#include <expected>
#include <system_error>

#include "platform/net/ip.hpp"
#include "platform/runtime/async_fd.hpp"
#include "platform/runtime/task.hpp"

namespace mesh_vpn::userspace_gateway {

// A TCP connection to `address` from an address and port the system picks, with urgent data
// kept in the normal stream and no-delay on; or the system's error (the refusal of a port
// where nothing listens, for one). Sets no deadline: the caller bounds the wait.
platform::runtime::Task<std::expected<platform::runtime::AsyncFd, std::error_code>> connect_tcp(
    platform::net::SocketAddr address);

}  // namespace mesh_vpn::userspace_gateway
