#pragma once
// The one-shot multicast DNS sockets of a Home mDNS query, pinned to the home interface:
// they send one question to the group from an ephemeral port, so responders answer by
// unicast to that port (RFC 6762 section 6.7), and they receive only what arrives on the
// home interface. They join no group and set no receive option.

#include <expected>
#include <system_error>

#include "mesh_vpn/home_setup/mdns_scope.hpp"
#include "platform/net/ip.hpp"
#include "platform/runtime/async_fd.hpp"

namespace mesh_vpn::userspace_gateway::home_mdns {

// Multicast time to live and hop limit: the RFC 6762 section 11 value.
inline constexpr int MDNS_MULTICAST_HOPS = 255;

// An IPv4 UDP socket bound to the interface by index, sending multicast from `address` with
// TTL 255, bound to `address` port 0, non-blocking on the current runtime; or the error of
// the first step that failed (the socket is closed then).
std::expected<platform::runtime::AsyncFd, std::error_code> bind_ipv4(platform::net::IpAddr address,
                                                                     const home_setup::HomeMdnsInterface& interface);

// The same for IPv6: IPv6-only, multicast out of the interface that `address` is scoped to,
// hop limit 255, bound to `address` as given (address, scope, flow information, port).
std::expected<platform::runtime::AsyncFd, std::error_code> bind_ipv6(const home_setup::ScopedIpv6Address& address,
                                                                     const home_setup::HomeMdnsInterface& interface);

}  // namespace mesh_vpn::userspace_gateway::home_mdns
