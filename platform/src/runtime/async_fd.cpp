#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"  // see runtime_core.cpp
#endif

#include "platform/runtime/async_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "runtime_core.hpp"

namespace platform::runtime {
namespace detail {

class FdState : public std::enable_shared_from_this<FdState> {
 public:
  FdState(std::shared_ptr<RuntimeCore> runtime, int fd)
      : runtime_(std::move(runtime)), descriptor_(runtime_->io_context(), fd) {}

  ~FdState() {
    boost::system::error_code ignored;
    descriptor_.close(ignored);
  }

  int fd() noexcept { return descriptor_.native_handle(); }

  // Registers `waiter`; false when the descriptor is closed. Readiness that came before
  // the wait is not lost: starting a wait re-arms the descriptor (EPOLL_CTL_MOD), which
  // makes the kernel report a descriptor that is ready already.
  bool wait(Waiter& waiter, Interest interest, std::coroutine_handle<> handle) noexcept {
    const auto direction = static_cast<std::size_t>(interest);
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    waiter.enqueue(waiters_[direction], handle);
    if (!reactor_waiting_[direction]) {
      reactor_waiting_[direction] = true;
      descriptor_.async_wait(interest == Interest::Readable ? boost::asio::posix::descriptor_base::wait_read
                                                            : boost::asio::posix::descriptor_base::wait_write,
                             [weak = weak_from_this(), direction](const boost::system::error_code&) {
                               if (auto state = weak.lock()) state->on_ready(direction);
                             });
    }
    return true;
  }

  void withdraw(Waiter& waiter) noexcept {
    std::lock_guard lock(mutex_);
    waiter.withdraw();
  }

  void close() noexcept {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (IntrusiveList& list : waiters_) notify_all(list);
    boost::system::error_code ignored;
    descriptor_.close(ignored);
  }

 private:
  void on_ready(std::size_t direction) noexcept {
    std::lock_guard lock(mutex_);
    reactor_waiting_[direction] = false;
    notify_all(waiters_[direction]);
  }

  std::shared_ptr<RuntimeCore> runtime_;  // the io_context must outlive the descriptor
  std::mutex mutex_;
  boost::asio::posix::stream_descriptor descriptor_;
  IntrusiveList waiters_[2];
  bool reactor_waiting_[2] = {false, false};
  bool closed_ = false;
};

}  // namespace detail

ReadyAwaiter::~ReadyAwaiter() {
  if (waiter_.registered()) state_->withdraw(waiter_);
}

bool ReadyAwaiter::await_suspend(std::coroutine_handle<> handle) noexcept {
  return state_->wait(waiter_, interest_, handle);
}

std::expected<AsyncFd, std::error_code> AsyncFd::adopt(int fd) noexcept {
  if (fd < 0) return std::unexpected(std::error_code(EBADF, std::system_category()));
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(std::error_code(error, std::system_category()));
  }
  try {
    return AsyncFd(std::make_shared<detail::FdState>(detail::current_runtime_core(), fd));
  } catch (const boost::system::system_error& error) {  // the reactor refused the descriptor
    ::close(fd);
    return std::unexpected(std::error_code(error.code().value(), std::system_category()));
  }
}

AsyncFd& AsyncFd::operator=(AsyncFd&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

AsyncFd::~AsyncFd() { close(); }

void AsyncFd::close() noexcept {
  if (state_) std::exchange(state_, nullptr)->close();
}

int AsyncFd::fd() const noexcept { return state_->fd(); }

}  // namespace platform::runtime
