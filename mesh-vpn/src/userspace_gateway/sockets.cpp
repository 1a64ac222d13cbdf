#include "userspace_gateway/sockets.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/net/sockaddr.hpp"

namespace mesh_vpn::userspace_gateway {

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

}  // namespace mesh_vpn::userspace_gateway
