#include "userspace_gateway/sockets.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/net/sockaddr.hpp"

namespace mesh_vpn::userspace_gateway {

namespace sockets_detail {

std::error_code last_error() { return {errno, std::system_category()}; }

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
  using sockets_detail::last_error;
  const auto native = platform::net::to_native(address);
  const int fd = ::socket(native.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) co_return std::unexpected(last_error());
  const int inline_urgent = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_OOBINLINE, &inline_urgent, sizeof inline_urgent) != 0) {
    const std::error_code error = last_error();
    ::close(fd);
    co_return std::unexpected(error);
  }
  auto adopted = rt::AsyncFd::adopt(fd);
  if (!adopted) co_return std::unexpected(adopted.error());
  if (::connect(fd, native.get(), native.length) == 0) co_return std::move(*adopted);
  if (errno != EINPROGRESS) co_return std::unexpected(last_error());
  for (;;) {
    auto writable = adopted->ready(rt::Interest::Writable);
    co_await std::move(writable);
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) co_return std::unexpected(last_error());
    if (error != 0) co_return std::unexpected(std::error_code(error, std::system_category()));
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof peer;
    // A wake-up before the handshake ended finds no peer yet.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) == 0) co_return std::move(*adopted);
    if (errno != ENOTCONN) co_return std::unexpected(last_error());
  }
}

}  // namespace mesh_vpn::userspace_gateway
