#include "daemon/listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vantorel_host::daemon {

namespace listener_detail {

constexpr int LISTEN_BACKLOG = 128;

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

// A listening socket on `address`; the descriptor is closed on failure.
std::expected<int, std::error_code> listen_on(const sockaddr* address, socklen_t length) {
  const int fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(last_error());
  Listener owner(fd);
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return std::unexpected(last_error());
  // [::1] only: never IPv4 traffic through a mapped address.
  if (address->sa_family == AF_INET6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) {
    return std::unexpected(last_error());
  }
  if (::bind(fd, address, length) != 0 || ::listen(fd, LISTEN_BACKLOG) != 0) return std::unexpected(last_error());
  return owner.release();
}

std::uint16_t bound_port(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

// No IPv6 at all, or no ::1 on the loopback interface: no other program can hold [::1]
// either, so "localhost" can only reach 127.0.0.1.
bool without_ipv6_loopback(const std::error_code& error) {
  return error == std::errc::address_family_not_supported || error == std::errc::address_not_available;
}

}  // namespace listener_detail

Listener::Listener(Listener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      ipv6_fd_(std::exchange(other.ipv6_fd_, -1)),
      localhost_refusal_(std::move(other.localhost_refusal_)) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    if (ipv6_fd_ >= 0) ::close(ipv6_fd_);
    fd_ = std::exchange(other.fd_, -1);
    ipv6_fd_ = std::exchange(other.ipv6_fd_, -1);
    localhost_refusal_ = std::move(other.localhost_refusal_);
  }
  return *this;
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
  if (ipv6_fd_ >= 0) ::close(ipv6_fd_);
}

std::expected<Listener, std::error_code> Listener::bind_loopback(std::uint16_t port) {
  sockaddr_in ipv4{};
  ipv4.sin_family = AF_INET;
  ipv4.sin_port = htons(port);
  ipv4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto bound = listener_detail::listen_on(reinterpret_cast<const sockaddr*>(&ipv4), sizeof ipv4);
  if (!bound) return std::unexpected(bound.error());
  Listener listener(*bound);
  // Port 0 (tests): [::1] takes the port the IPv4 socket was given.
  const std::uint16_t chosen = port != 0 ? port : listener_detail::bound_port(listener.fd_);
  sockaddr_in6 ipv6{};
  ipv6.sin6_family = AF_INET6;
  ipv6.sin6_port = htons(chosen);
  ipv6.sin6_addr = in6addr_loopback;
  auto bound_ipv6 = listener_detail::listen_on(reinterpret_cast<const sockaddr*>(&ipv6), sizeof ipv6);
  if (bound_ipv6) {
    listener.ipv6_fd_ = *bound_ipv6;
  } else if (!listener_detail::without_ipv6_loopback(bound_ipv6.error())) {
    const std::string address = "[::1]:" + std::to_string(chosen);
    const std::string cause = bound_ipv6.error() == std::errc::address_in_use
                                  ? "another program holds " + address
                                  : "Vantorel cannot listen on " + address + " (" + bound_ipv6.error().message() + ")";
    listener.localhost_refusal_ = cause + ", where a browser sends http://localhost:" + std::to_string(chosen) +
                                  " first; the page refuses the name localhost and answers at http://127.0.0.1:" +
                                  std::to_string(chosen) + " only";
  }
  return listener;
}

}  // namespace vantorel_host::daemon
