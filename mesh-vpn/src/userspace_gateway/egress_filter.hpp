#pragma once
// Destinations the shared gateway never opens a host socket to for a device: the host's own
// loopback and unspecified addresses (an IPv4-mapped loopback included) and the VPN's own
// gateway ranges. Without this any admitted device would reach services the host keeps on
// loopback, its administration among them.

#include "platform/net/ip.hpp"

namespace mesh_vpn::userspace_gateway {

// 127.0.0.0/8, 0.0.0.0/8, 10.77.0.0/24, ::1, ::, ::ffff:127.0.0.0/104 and
// fd3a:51c8:92b4::/64.
bool egress_destination_refused(const platform::net::IpAddr& destination) noexcept;

}  // namespace mesh_vpn::userspace_gateway
