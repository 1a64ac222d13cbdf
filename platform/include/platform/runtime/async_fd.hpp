#pragma once
// Readiness of a non-blocking file descriptor (socket, TUN device, pipe) on the runtime's
// reactor: the building block for sockets.
//
//   auto socket = AsyncFd::adopt(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0));
//   auto got = co_await socket->io(Interest::Readable, [&] {
//     return ::recvfrom(socket->fd(), buffer, size, 0, from, &from_length);
//   });
//
// io() runs the non-blocking call and, each time it fails with EAGAIN, waits until the
// descriptor is ready again. Waiting holds nothing but a registration, so dropping it
// (select, timeout, abort) loses no data: the data stays in the kernel. Virtual time does
// not wait for descriptors; tests that mix the two should use real time for the I/O.

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <expected>
#include <memory>
#include <system_error>
#include <utility>

#include "platform/runtime/detail/waiter.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task.hpp"

namespace platform::runtime {

namespace detail {
class FdState;
}

enum class Interest : unsigned char { Readable = 0, Writable = 1 };

class [[nodiscard]] ReadyAwaiter {
 public:
  ReadyAwaiter(std::shared_ptr<detail::FdState> state, Interest interest) noexcept
      : state_(std::move(state)), interest_(interest) {}
  ReadyAwaiter(ReadyAwaiter&&) noexcept = default;
  ~ReadyAwaiter();

  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> handle) noexcept;
  void await_resume() noexcept { waiter_.mark_consumed(); }

 private:
  std::shared_ptr<detail::FdState> state_;
  Interest interest_;
  detail::Waiter waiter_;
};

class AsyncFd {
 public:
  // Takes ownership of `fd` (closed when the AsyncFd goes, also on failure), makes it
  // non-blocking and registers it with the current runtime's reactor.
  static std::expected<AsyncFd, std::error_code> adopt(int fd) noexcept;

  AsyncFd(AsyncFd&&) noexcept = default;
  AsyncFd& operator=(AsyncFd&& other) noexcept;
  ~AsyncFd();

  int fd() const noexcept;

  // Completes when the descriptor may have become ready: wait only after an operation
  // failed with EAGAIN, and expect to find it not ready now and then.
  ReadyAwaiter ready(Interest interest) const noexcept { return ReadyAwaiter(state_, interest); }

  // Runs `operation` (a system call returning -1 and setting errno on failure) until it
  // does not fail with EAGAIN or EINTR; its result, or the error. The AsyncFd must
  // outlive the returned task.
  template <class Operation>
  Task<std::expected<std::size_t, std::error_code>> io(Interest interest, Operation operation) {
    // Before the operation: a descriptor that is always ready still lets the other tasks
    // run, and a caller dropped meanwhile has taken nothing from it.
    co_await consume_budget();
    for (;;) {
      const auto result = operation();
      if (result >= 0) co_return static_cast<std::size_t>(result);
      const int error = errno;
      if (error == EINTR) continue;
      if (error != EAGAIN && error != EWOULDBLOCK) co_return std::unexpected(std::error_code(error, std::system_category()));
      co_await ready(interest);
    }
  }

 private:
  explicit AsyncFd(std::shared_ptr<detail::FdState> state) noexcept : state_(std::move(state)) {}
  void close() noexcept;

  std::shared_ptr<detail::FdState> state_;
};

}  // namespace platform::runtime
