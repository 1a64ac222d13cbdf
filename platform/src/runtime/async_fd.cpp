#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"  // see runtime_core.cpp
#endif

#include "platform/runtime/async_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>

#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>

#include "runtime_core.hpp"

namespace platform::runtime {
namespace detail {

using Reactor = boost::asio::detail::reactor;

class FdState;

// A wait for readiness in the reactor's queue of a descriptor. Nothing is tried on the
// descriptor: the operation is done as soon as the reactor runs it, and it reports the
// readiness exhausted, so that the reactor, once it has reported the descriptor, completes
// the next wait only on the kernel's next report, or at once when a report came while no
// wait was queued. A read wait is started that way and needs no re-arming of the
// descriptor (EPOLL_CTL_MOD), which a generic readiness wait makes every time: the kernel
// reports a descriptor again each time data arrives. A write wait re-arms, which makes the
// kernel report the descriptor's state at that moment: room that freed up before the wait
// is not always reported again, and a wait for room is rare.
class ReadinessOp final : public boost::asio::detail::reactor_op {
 public:
  ReadinessOp(std::weak_ptr<FdState> state, std::size_t direction) noexcept
      : reactor_op(boost::system::error_code(), &ReadinessOp::perform, &ReadinessOp::complete),
        state_(std::move(state)),
        direction_(direction) {}

 private:
  static status perform(reactor_op*) noexcept { return done_and_exhausted; }
  // `owner` is null when the io_context destroys the operation without running it.
  static void complete(void* owner, boost::asio::detail::operation* base, const boost::system::error_code&,
                       std::size_t) noexcept;

  std::weak_ptr<FdState> state_;
  std::size_t direction_;
};

class FdState : public std::enable_shared_from_this<FdState> {
 public:
  FdState(std::shared_ptr<RuntimeCore> runtime, int fd)
      : runtime_(std::move(runtime)), reactor_(boost::asio::use_service<Reactor>(runtime_->io_context())), fd_(fd) {
    reactor_.init_task();
  }

  ~FdState() { close(); }

  // Joins the reactor's descriptors; an errno value when it refuses.
  int open() noexcept { return reactor_.register_descriptor(fd_, reactor_data_); }

  int fd() noexcept { return fd_; }

  // Registers `waiter`; false when the descriptor is closed or was reported readable since
  // the last wait (the caller goes on at once). Readiness that came before the wait is not
  // lost: the reactor completes a read wait at once when the descriptor was reported since
  // its last one ended, and a write wait re-arms the descriptor. A report that completes a
  // wait nobody awaits any more is kept for the next read wait.
  bool wait(Waiter& waiter, Interest interest, std::coroutine_handle<> handle) noexcept {
    const auto direction = static_cast<std::size_t>(interest);
    const bool reading = interest == Interest::Readable;
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    if (reading && std::exchange(unclaimed_read_report_, false)) return false;
    waiter.enqueue(waiters_[direction], handle);
    if (!reactor_waiting_[direction]) {
      reactor_waiting_[direction] = true;
      // The reactor completes the operation through the io_context, never from here.
      reactor_.start_op(reading ? Reactor::read_op : Reactor::write_op, fd_, reactor_data_,
                        new ReadinessOp(weak_from_this(), direction), false, reading);
    }
    return true;
  }

  void withdraw(Waiter& waiter) noexcept {
    std::lock_guard lock(mutex_);
    waiter.withdraw();
  }

  void close() noexcept {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    for (IntrusiveList& list : waiters_) notify_all(list);
    // Queued waits complete as aborted; the descriptor leaves the epoll set before it is
    // closed, as another descriptor may still refer to the same file.
    reactor_.deregister_descriptor(fd_, reactor_data_, false);
    ::close(fd_);
    reactor_.cleanup_descriptor_data(reactor_data_);
  }

  void on_ready(std::size_t direction) noexcept {
    // The woken tasks run right after this callback, before the reactor is polled again.
    FollowOnScope follow_ons(*runtime_);
    std::lock_guard lock(mutex_);
    reactor_waiting_[direction] = false;
    if (direction == static_cast<std::size_t>(Interest::Readable) && waiters_[direction].empty()) {
      unclaimed_read_report_ = true;
    }
    notify_all(waiters_[direction]);
  }

 private:
  std::shared_ptr<RuntimeCore> runtime_;  // the io_context must outlive the registration
  Reactor& reactor_;
  Reactor::per_descriptor_data reactor_data_ = nullptr;
  std::mutex mutex_;
  int fd_;
  IntrusiveList waiters_[2];
  bool reactor_waiting_[2] = {false, false};
  bool unclaimed_read_report_ = false;
  bool closed_ = false;
};

void ReadinessOp::complete(void* owner, boost::asio::detail::operation* base, const boost::system::error_code&,
                           std::size_t) noexcept {
  auto* op = static_cast<ReadinessOp*>(base);
  const std::weak_ptr<FdState> state = std::move(op->state_);
  const std::size_t direction = op->direction_;
  delete op;
  if (owner == nullptr) return;
  if (auto locked = state.lock()) locked->on_ready(direction);
}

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
  auto state = std::make_shared<detail::FdState>(detail::current_runtime_core(), fd);
  if (const int error = state->open(); error != 0) {  // the reactor refused the descriptor
    state->close();
    return std::unexpected(std::error_code(error, std::system_category()));
  }
  return AsyncFd(std::move(state));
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
