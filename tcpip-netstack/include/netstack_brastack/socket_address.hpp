#pragma once
// An IP address and a port as the integration layer hands them out: the platform's values
// ("10.77.0.2:5353", "[fd3a:51c8:92b4::2]:5353"). The stack underneath keeps its own wire
// types; these convert between the two at the device edge.

#include <cstdint>

#include "brastack/wire/ip.hpp"
#include "platform/net/ip.hpp"

namespace netstack_brastack {

using SocketAddress = platform::net::SocketAddr;

platform::net::IpAddr from_wire(const brastack::wire::ip::Address& address) noexcept;
brastack::wire::ip::Address to_wire(const platform::net::IpAddr& address) noexcept;
brastack::wire::ip::Endpoint to_wire(const SocketAddress& address) noexcept;

}  // namespace netstack_brastack
