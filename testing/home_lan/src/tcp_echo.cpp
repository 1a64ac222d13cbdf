#include "home_lan/tcp_echo.hpp"

#include <sys/socket.h>

#include <cstdint>
#include <vector>

namespace home_lan {

namespace tcp_echo_detail {

void echo(int fd) {
  std::vector<std::uint8_t> buffer(65536);
  for (;;) {
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (got <= 0) return;
    std::size_t at = 0;
    while (at < static_cast<std::size_t>(got)) {
      const ssize_t sent = ::send(fd, buffer.data() + at, static_cast<std::size_t>(got) - at, MSG_NOSIGNAL);
      if (sent <= 0) return;
      at += static_cast<std::size_t>(sent);
    }
  }
}

}  // namespace tcp_echo_detail

std::unique_ptr<ConnectionServer> TcpEcho::start(const HomeLan& lan, const platform::net::SocketAddr& address) {
  return ConnectionServer::start(lan, address, 256, tcp_echo_detail::echo);
}

}  // namespace home_lan
