#pragma once
// Conversions between the core's address values and the kernel's sockaddr forms.

#include <netinet/in.h>
#include <sys/socket.h>

#include <expected>
#include <system_error>

#include "veltra_proto/token/socket_address.hpp"

namespace veltra::udp::socket_address {

struct Native {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// The address as the socket sends to it: an IPv4 address on an IPv6 socket becomes
// v4-mapped; a v4-mapped address on an IPv4 socket becomes plain IPv4. Any other IPv6
// address on an IPv4 socket cannot be reached (EAFNOSUPPORT).
std::expected<Native, std::error_code> to_native(const veltra_proto::SocketAddress& address, bool ipv6_socket);

// The sender of a received datagram, as the kernel gave it (v4-mapped stays IPv6).
veltra_proto::SocketAddress from_native(const sockaddr_storage& storage);

veltra_proto::IpAddress from_in_addr(const in_addr& address);
veltra_proto::IpAddress from_in6_addr(const in6_addr& address);

// The IPv4 address a v4-mapped IPv6 address stands for, or the address itself.
veltra_proto::IpAddress unmapped(const veltra_proto::IpAddress& address);

}  // namespace veltra::udp::socket_address
