/*
 * Opens a route netlink socket, empties it in bounded non-blocking reads and reduces what arrives
 * to "changed", "not changed" or an error. Both classes sit on the same two free functions: the
 * monitor drains when its owner asks, while the watch drains first and then sleeps on the reactor
 * until the socket is readable. The free functions return system errors, which the classes turn
 * into Inventory errors at their boundary.
 */
#include "home_setup/change_socket.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "home_setup/netlink_messages.hpp"

namespace mesh_vpn::home_setup {

namespace change_socket_detail {

HomeSetupError inventory_error(std::error_code error) { return HomeSetupError::inventory(error.message()); }

}  // namespace change_socket_detail

namespace change_socket {

std::expected<int, std::error_code> open_interface_change_socket() {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  // Notices queue from the bind onwards, so an inspection made after subscribing can be followed
  // by a drain that reports what changed meanwhile.
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
    // close() may overwrite errno, so the bind error is saved first.
    const int error = errno;
    ::close(fd);
    return std::unexpected(std::error_code(error, std::system_category()));
  }
  return fd;
}

std::expected<bool, std::error_code> receive_interface_change(int socket, std::span<std::uint8_t> buffer) {
  for (;;) {
    sockaddr_nl from{};
    socklen_t from_length = sizeof(from);
    // MSG_TRUNC makes netlink give the datagram's whole length.
    const ssize_t got = ::recvfrom(socket, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC,
                                   reinterpret_cast<sockaddr*>(&from), &from_length);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    if (from.nl_pid != 0) return false;  // only the kernel tells of changes
    const auto length = static_cast<std::size_t>(got);
    // The parser must not see a cut message. With the 8192-byte drain buffer, a 9000-byte datagram
    // arrives as length 9000 and counts as a change unparsed.
    if (length > buffer.size()) return length >= sizeof(nlmsghdr);
    return netlink::is_interface_change(buffer.first(length));
  }
}

std::expected<DrainResult, std::error_code> drain_interface_changes(int socket) {
  std::array<std::uint8_t, CHANGE_BUFFER_BYTES> buffer{};
  DrainResult result;
  // Reads are capped so that a steady stream of notices cannot hold the caller here. An ENOBUFS
  // round uses up one read as well.
  for (std::size_t read = 0; read < DRAIN_READS_MAX; ++read) {
    const auto received = receive_interface_change(socket, buffer);
    if (received) {
      result.changed = result.changed || *received;
      continue;
    }
    const int error = received.error().value();
    // An empty queue is the normal way out, and the result keeps whatever the earlier reads found.
    if (error == EAGAIN || error == EWOULDBLOCK) return result;
    if (error == ENOBUFS) {  // the kernel dropped notices: something changed
      result.changed = true;
      continue;
    }
    return std::unexpected(received.error());
  }
  // Reached after 256 reads without finding the queue empty. It reports a change even if none of
  // those reads was one, because the unread rest is unknown.
  return DrainResult{.changed = true, .more_pending = true};
}

}  // namespace change_socket

std::expected<InterfaceChangeMonitor, HomeSetupError> InterfaceChangeMonitor::subscribe() {
  auto fd = change_socket::open_interface_change_socket();
  if (!fd) return std::unexpected(change_socket_detail::inventory_error(fd.error()));
  return InterfaceChangeMonitor(*fd);
}

InterfaceChangeMonitor& InterfaceChangeMonitor::operator=(InterfaceChangeMonitor&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its stale number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

InterfaceChangeMonitor::~InterfaceChangeMonitor() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<bool, HomeSetupError> InterfaceChangeMonitor::take_changes() {
  auto drained = change_socket::drain_interface_changes(fd_);
  if (!drained) return std::unexpected(change_socket_detail::inventory_error(drained.error()));
  // more_pending is dropped here: it comes with changed set, so the caller inspects again anyway
  // and the next call reads the rest.
  return drained->changed;
}

std::expected<InterfaceChangeWatch, HomeSetupError> InterfaceChangeWatch::subscribe() {
  auto fd = change_socket::open_interface_change_socket();
  if (!fd) return std::unexpected(change_socket_detail::inventory_error(fd.error()));
  auto registered = platform::runtime::AsyncFd::adopt(*fd);  // closes the descriptor when it fails
  if (!registered) return std::unexpected(change_socket_detail::inventory_error(registered.error()));
  return InterfaceChangeWatch(std::move(*registered));
}

platform::runtime::Task<std::expected<void, HomeSetupError>> InterfaceChangeWatch::changed() {
  // Draining first costs one read when nothing waits, and makes a drain that ran out of
  // reads look again at once.
  for (;;) {
    const auto drained = change_socket::drain_interface_changes(socket_.fd());
    if (!drained) co_return std::unexpected(change_socket_detail::inventory_error(drained.error()));
    if (drained->changed) co_return std::expected<void, HomeSetupError>();
    // Readable does not mean changed: the datagram may be unrelated, so the loop drains again
    // before it completes.
    co_await socket_.ready(platform::runtime::Interest::Readable);
  }
}

}  // namespace mesh_vpn::home_setup
