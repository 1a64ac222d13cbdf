#pragma once
// The loopback administration listener: bound and listening when session preparation
// returns, so a second host fails there; accepting starts once the server takes it over.

#include <cstdint>
#include <expected>
#include <system_error>
#include <utility>

namespace vantorel_host::daemon {

class Listener {
 public:
  Listener() = default;
  explicit Listener(int fd) : fd_(fd) {}
  Listener(Listener&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  // A listening TCP socket on 127.0.0.1:port (address reuse on, as servers do).
  static std::expected<Listener, std::error_code> bind_loopback(std::uint16_t port);

  int fd() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

}  // namespace vantorel_host::daemon
