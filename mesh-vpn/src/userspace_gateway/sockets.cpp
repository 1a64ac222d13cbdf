#include "userspace_gateway/sockets.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/net/sockaddr.hpp"

namespace mesh_vpn::userspace_gateway {

namespace sockets_detail {

std::error_code last_error() { return {errno, std::system_category()}; }

bool turn_on(int fd, int level, int option) {
  const int on = 1;
  return ::setsockopt(fd, level, option, &on, sizeof on) == 0;
}

}  // namespace sockets_detail

std::expected<platform::runtime::AsyncFd, std::error_code> connect_udp(const platform::net::SocketAddr& address) {
  const auto native = platform::net::to_native(address);
  const int fd = ::socket(native.family(), SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  // Connecting binds the unspecified address and an ephemeral port, and makes the kernel
  // drop datagrams from any other source.
  if (::connect(fd, native.get(), native.length) != 0) {
    const std::error_code error(errno, std::system_category());
    ::close(fd);
    return std::unexpected(error);
  }
  return platform::runtime::AsyncFd::adopt(fd);
}

platform::runtime::Task<std::expected<platform::runtime::AsyncFd, std::error_code>> connect_tcp(
    platform::net::SocketAddr address) {
  namespace rt = platform::runtime;
  const auto native = platform::net::to_native(address);
  const int raw = ::socket(native.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (raw < 0) co_return std::unexpected(sockets_detail::last_error());
  // The descriptor is owned (and closed on every failure) from here on.
  auto socket = rt::AsyncFd::adopt(raw);
  if (!socket) co_return std::unexpected(socket.error());
  const int fd = socket->fd();
  // A device's urgent byte stays in the byte stream it copies (RFC 6093 section 5).
  if (!sockets_detail::turn_on(fd, SOL_SOCKET, SO_OOBINLINE)) co_return std::unexpected(sockets_detail::last_error());
  if (::connect(fd, native.get(), native.length) != 0 && errno != EINPROGRESS) {
    co_return std::unexpected(sockets_detail::last_error());
  }
  for (;;) {
    int pending = 0;
    socklen_t length = sizeof pending;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) {
      co_return std::unexpected(sockets_detail::last_error());
    }
    if (pending != 0) co_return std::unexpected(std::error_code(pending, std::system_category()));
    // Connected once the peer's address can be read; otherwise still in progress.
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) == 0) break;
    if (errno != ENOTCONN) co_return std::unexpected(sockets_detail::last_error());
    auto writable = socket->ready(rt::Interest::Writable);
    co_await std::move(writable);
  }
  if (!sockets_detail::turn_on(fd, IPPROTO_TCP, TCP_NODELAY)) co_return std::unexpected(sockets_detail::last_error());
  co_return std::move(*socket);
}

}  // namespace mesh_vpn::userspace_gateway
