#pragma once
// A UDP socket that is bound but not connected: for sending to a multicast group and
// hearing answers from any responder.

#include <expected>
#include <system_error>

#include "platform/net/ip.hpp"
#include "platform/runtime/async_fd.hpp"

namespace mesh_vpn::userspace_gateway::unconnected_udp {

// A UDP socket bound to `local`, non-blocking and registered with the current runtime; or
// the system's error (the socket is closed then).
std::expected<platform::runtime::AsyncFd, std::error_code> bind_unconnected_udp(const platform::net::SocketAddr& local);

}  // namespace mesh_vpn::userspace_gateway::unconnected_udp
