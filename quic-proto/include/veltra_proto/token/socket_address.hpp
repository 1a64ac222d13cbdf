#pragma once
// IP addresses and UDP socket addresses as plain values, for the I/O-free core: the
// platform's, with their text forms ("192.0.2.1:443", "[2001:db8::1]:443").

#include "platform/net/ip.hpp"

namespace veltra_proto {

using IpAddress = platform::net::IpAddr;
using SocketAddress = platform::net::SocketAddr;
using platform::net::to_string;

}  // namespace veltra_proto
