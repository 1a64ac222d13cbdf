#pragma once
// The loopback administration listeners: bound and listening when session preparation
// returns, so a second host fails there; accepting starts once the server takes them over.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace vantorel_host::daemon {

class Listener {
 public:
  Listener() = default;
  explicit Listener(int fd) : fd_(fd) {}
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  // A listening TCP socket on 127.0.0.1:port (address reuse on, as servers do), and one on
  // [::1] at the same port where this machine has IPv6 loopback. A browser tries [::1] first
  // for "localhost": when another program holds that port, the browser would hand it what the
  // page sets for "localhost", so the host then refuses that name (`localhost_refusal`).
  static std::expected<Listener, std::error_code> bind_loopback(std::uint16_t port);

  int fd() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  // The [::1] socket; -1 where the machine has no IPv6 loopback or the port is not ours.
  int release_ipv6() { return std::exchange(ipv6_fd_, -1); }
  // Why the page must refuse the name "localhost"; none when "localhost" reaches this host.
  const std::optional<std::string>& localhost_refusal() const { return localhost_refusal_; }

 private:
  int fd_ = -1;
  int ipv6_fd_ = -1;
  std::optional<std::string> localhost_refusal_;
};

}  // namespace vantorel_host::daemon
