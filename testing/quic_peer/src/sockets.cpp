#include "quic_peer/sockets.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quic_peer {

namespace sockets_detail {

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

socklen_t to_native(const SocketAddress& address, sockaddr_storage& storage) {
  storage = sockaddr_storage{};
  if (const auto* v4 = std::get_if<IpAddress::V4>(&address.ip.octets)) {
    auto& in = reinterpret_cast<sockaddr_in&>(storage);
    in.sin_family = AF_INET;
    in.sin_port = htons(address.port);
    std::memcpy(&in.sin_addr, v4->data(), 4);
    return sizeof in;
  }
  auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(address.port);
  std::memcpy(&in6.sin6_addr, std::get<IpAddress::V6>(address.ip.octets).data(), 16);
  return sizeof in6;
}

}  // namespace sockets_detail

std::expected<int, std::error_code> bind_udp(const SocketAddress& address) {
  sockaddr_storage storage;
  const socklen_t length = sockets_detail::to_native(address, storage);
  const int fd = ::socket(storage.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(sockets_detail::last_error());
  if (storage.ss_family == AF_INET6) {
    const int v6_only = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, sizeof v6_only);
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    const std::error_code error = sockets_detail::last_error();
    ::close(fd);
    return std::unexpected(error);
  }
  return fd;
}

std::expected<std::uint16_t, std::error_code> free_udp_port(const IpAddress& address) {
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
