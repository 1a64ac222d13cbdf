#pragma once
// Interface change notices from the kernel: a NETLINK_ROUTE socket that listens to link and
// IPv4 and IPv6 address messages. A change only says "inspect again"; it never says what
// changed. Every uncertain case (overflow, a drain that ran out of reads) counts as one.
//
// InterfaceChangeMonitor is polled (non-blocking) by its single owner; InterfaceChangeWatch
// is the same socket on the runtime's reactor, for a task that waits for the next change.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <system_error>
#include <utility>

#include "mesh_vpn/home_setup/error.hpp"
#include "platform/runtime/async_fd.hpp"
#include "platform/runtime/task.hpp"

namespace mesh_vpn::home_setup {

namespace change_socket {

// One buffer per drain; a link message of a busy device can be several KiB.
inline constexpr std::size_t CHANGE_BUFFER_BYTES = 8'192;
inline constexpr std::size_t DRAIN_READS_MAX = 256;

struct DrainResult {
  bool changed = false;
  bool more_pending = false;  // the read budget ran out: look again
  friend bool operator==(const DrainResult&, const DrainResult&) = default;
};

// A non-blocking NETLINK_ROUTE socket subscribed to link and address changes (an owned
// descriptor), or the system error.
std::expected<int, std::error_code> open_interface_change_socket();

// Reads one datagram: whether it tells of a change. A datagram longer than the buffer
// counts as one (the kernel cut it, so what it held is unknown); one that is not from the
// kernel does not. EWOULDBLOCK and every other failure come back as the error.
std::expected<bool, std::error_code> receive_interface_change(int socket, std::span<std::uint8_t> buffer);

// Reads what is pending, at most 256 datagrams. ENOBUFS (the kernel dropped notices) counts
// as a change; so does running out of reads, with more_pending set.
std::expected<DrainResult, std::error_code> drain_interface_changes(int socket);

}  // namespace change_socket

class InterfaceChangeMonitor {
 public:
  // Inventory with the system error's text when the socket cannot be opened.
  static std::expected<InterfaceChangeMonitor, HomeSetupError> subscribe();

  InterfaceChangeMonitor(InterfaceChangeMonitor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  InterfaceChangeMonitor& operator=(InterfaceChangeMonitor&& other) noexcept;
  ~InterfaceChangeMonitor();

  // Whether anything changed since the last call; never blocks.
  std::expected<bool, HomeSetupError> take_changes();
  int fd() const { return fd_; }

 private:
  explicit InterfaceChangeMonitor(int fd) : fd_(fd) {}
  int fd_;
};

class InterfaceChangeWatch {
 public:
  // Opens the socket on the current runtime's reactor; Inventory with the error's text.
  static std::expected<InterfaceChangeWatch, HomeSetupError> subscribe();

  // Completes once at least one change arrived since the last completion. The watch must
  // outlive the returned task.
  platform::runtime::Task<std::expected<void, HomeSetupError>> changed();
  int fd() const { return socket_.fd(); }

 private:
  explicit InterfaceChangeWatch(platform::runtime::AsyncFd socket) : socket_(std::move(socket)) {}
  platform::runtime::AsyncFd socket_;
};

}  // namespace mesh_vpn::home_setup
