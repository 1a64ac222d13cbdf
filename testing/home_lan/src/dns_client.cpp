#include "home_lan/dns_client.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/net/sockaddr.hpp"

namespace home_lan {

namespace dns_client_detail {

using Clock = std::chrono::steady_clock;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Waits until the descriptor is ready for `events` or the deadline passes.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd ready{fd, events, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left));
    if (polled > 0) return true;
    if (polled < 0 && errno != EINTR) return false;
  }
}

bool read_exact(int fd, std::uint8_t* out, std::size_t length, Clock::time_point deadline) {
  std::size_t got = 0;
  while (got < length) {
    if (!wait_ready(fd, POLLIN, deadline)) return false;
    const ssize_t n = ::recv(fd, out + got, length - got, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace dns_client_detail

std::optional<WireBytes> ask_udp(const platform::net::SocketAddr& server, std::span<const std::uint8_t> query,
                                 std::chrono::milliseconds limit) {
  using namespace dns_client_detail;
  if (query.size() < 2) return std::nullopt;
  const auto native = platform::net::to_native(server);
  const Fd socket_fd(::socket(native.family(), SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket_fd.get() < 0 || ::connect(socket_fd.get(), native.get(), native.length) != 0) return std::nullopt;
  if (::send(socket_fd.get(), query.data(), query.size(), 0) != static_cast<ssize_t>(query.size())) return std::nullopt;
  const auto deadline = Clock::now() + limit;
  WireBytes answer(65535);
  while (wait_ready(socket_fd.get(), POLLIN, deadline)) {
    const ssize_t n = ::recv(socket_fd.get(), answer.data(), answer.size(), 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) return std::nullopt;  // e.g. the port is not open yet
    if (n >= 2 && answer[0] == query[0] && answer[1] == query[1]) {
      answer.resize(static_cast<std::size_t>(n));
      return answer;
    }
  }
  return std::nullopt;
}

std::optional<WireBytes> ask_tcp(const platform::net::SocketAddr& server, std::span<const std::uint8_t> query,
                                 std::chrono::milliseconds limit) {
  using namespace dns_client_detail;
  if (query.size() > 65535) return std::nullopt;
  const auto deadline = Clock::now() + limit;
  const auto native = platform::net::to_native(server);
  const Fd socket_fd(::socket(native.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket_fd.get() < 0) return std::nullopt;
  if (::connect(socket_fd.get(), native.get(), native.length) != 0) {
    if (errno != EINPROGRESS || !wait_ready(socket_fd.get(), POLLOUT, deadline)) return std::nullopt;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(socket_fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return std::nullopt;
  }
  WireBytes framed{static_cast<std::uint8_t>(query.size() >> 8), static_cast<std::uint8_t>(query.size())};
  framed.insert(framed.end(), query.begin(), query.end());
  std::size_t sent = 0;
  while (sent < framed.size()) {
    if (!wait_ready(socket_fd.get(), POLLOUT, deadline)) return std::nullopt;
    const ssize_t n = ::send(socket_fd.get(), framed.data() + sent, framed.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return std::nullopt;
    sent += static_cast<std::size_t>(n);
  }
  std::uint8_t prefix[2];
  if (!read_exact(socket_fd.get(), prefix, 2, deadline)) return std::nullopt;
  WireBytes answer((std::size_t{prefix[0]} << 8) | prefix[1]);
  if (!read_exact(socket_fd.get(), answer.data(), answer.size(), deadline)) return std::nullopt;
  return answer;
}

std::optional<WireBytes> ask_mdns(const platform::net::IpAddr& destination, unsigned interface,
                                  std::span<const std::uint8_t> query, std::chrono::milliseconds limit) {
  using namespace dns_client_detail;
  if (query.size() < 2) return std::nullopt;
  const auto target = platform::net::to_native({destination, 5353});
  const Fd socket_fd(::socket(target.family(), SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket_fd.get() < 0) return std::nullopt;
  const int index = static_cast<int>(interface);
  int chosen = 0;
  if (destination.is_v4()) {
    ip_mreqn through{};
    through.imr_ifindex = index;
    chosen = ::setsockopt(socket_fd.get(), IPPROTO_IP, IP_MULTICAST_IF, &through, sizeof through);
  } else {
    chosen = ::setsockopt(socket_fd.get(), IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index);
  }
  if (chosen != 0 || ::sendto(socket_fd.get(), query.data(), query.size(), 0, target.get(), target.length) !=
                         static_cast<ssize_t>(query.size())) {
    return std::nullopt;
  }
  const auto deadline = Clock::now() + limit;
  WireBytes answer(65535);
  while (wait_ready(socket_fd.get(), POLLIN, deadline)) {
    const ssize_t n = ::recv(socket_fd.get(), answer.data(), answer.size(), 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) return std::nullopt;
    if (n >= 2 && answer[0] == query[0] && answer[1] == query[1]) {
      answer.resize(static_cast<std::size_t>(n));
      return answer;
    }
  }
  return std::nullopt;
}

}  // namespace home_lan
