/*
 * Opens a non-blocking, close-on-exec datagram socket in the family of the given local address,
 * binds it there and hands the descriptor to the runtime.
 */
#include "userspace_gateway/unconnected_udp.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/net/sockaddr.hpp"

namespace mesh_vpn::userspace_gateway::unconnected_udp {

std::expected<platform::runtime::AsyncFd, std::error_code> bind_unconnected_udp(const platform::net::SocketAddr& local) {
  const auto native = platform::net::to_native(local);
  const int fd = ::socket(native.family(), SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  if (::bind(fd, native.get(), native.length) != 0) {
    // The error is taken before ::close, which may overwrite errno.
    const std::error_code error(errno, std::system_category());
    ::close(fd);
    return std::unexpected(error);
  }
  return platform::runtime::AsyncFd::adopt(fd);
}

}  // namespace mesh_vpn::userspace_gateway::unconnected_udp
