/*
 * Opens non-blocking UDP sockets and finds unused port numbers. Errors carry the errno of the call
 * that failed, and a descriptor returned by bind_udp is the caller's to close or hand on.
 */
#include "quic_peer/sockets.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/net/sockaddr.hpp"

namespace quic_peer {

namespace sockets_detail {

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

}  // namespace sockets_detail

std::expected<int, std::error_code> bind_udp(const SocketAddress& address) {
  const platform::net::NativeSocketAddr native = platform::net::to_native(address);
  const int fd = ::socket(native.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(sockets_detail::last_error());
  if (native.family() == AF_INET6) {
    // The system's default for this option varies; with 0, a socket bound to the IPv6 wildcard
    // takes IPv4 traffic as well.
    const int v6_only = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, sizeof v6_only);
  }
  if (::bind(fd, native.get(), native.length) != 0) {
    // Saved first because close may overwrite errno.
    const std::error_code error = sockets_detail::last_error();
    ::close(fd);
    return std::unexpected(error);
  }
  return fd;
}

std::expected<std::uint16_t, std::error_code> free_udp_port(const IpAddress& address) {
  // Port 0 makes the kernel choose one, which getsockname then reads back. The socket is closed
  // before returning, so the port is not reserved.
  auto fd = bind_udp(SocketAddress{address, 0});
  if (!fd) return std::unexpected(fd.error());
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  const int rc = ::getsockname(*fd, reinterpret_cast<sockaddr*>(&local), &length);
  const std::error_code error = sockets_detail::last_error();
  ::close(*fd);
  if (rc != 0) return std::unexpected(error);
  if (local.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6&>(local).sin6_port);
}

}  // namespace quic_peer
