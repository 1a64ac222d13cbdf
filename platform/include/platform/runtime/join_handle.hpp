#pragma once
// The handle of a spawned task or blocking job.
//
//   JoinHandle<int> handle = spawn(compute());
//   std::expected<int, JoinError> outcome = co_await handle;   // value, Cancelled or Panicked
//   handle.abort();                                            // cancel at the next wait
//
// Dropping a JoinHandle detaches the task: it keeps running and its outcome is discarded.
// AbortOnDropHandle cancels instead.

#include <expected>
#include <utility>

#include "platform/runtime/detail/join_state.hpp"
#include "platform/runtime/join_error.hpp"

namespace platform::runtime {

template <class T>
class JoinAwaiter {
 public:
  JoinAwaiter(detail::JoinRef<detail::JoinStateBase> state, detail::JoinSlot<T>* slot) noexcept
      : state_(std::move(state)), slot_(slot) {}
  JoinAwaiter(JoinAwaiter&&) noexcept = default;
  ~JoinAwaiter() {
    if (waiter_.registered()) state_->withdraw_joiner(waiter_);
  }

  bool await_ready() const noexcept { return state_->is_finished(); }
  bool await_suspend(std::coroutine_handle<> handle) noexcept {
    return state_->register_joiner(waiter_, handle);
  }
  std::expected<T, JoinError> await_resume() noexcept {
    waiter_.mark_consumed();
    return slot_->take();
  }

 private:
  detail::JoinRef<detail::JoinStateBase> state_;
  detail::JoinSlot<T>* slot_;
  detail::Waiter waiter_;
};

// Aborts a task without owning its outcome; copyable.
class AbortHandle {
 public:
  AbortHandle() noexcept = default;
  explicit AbortHandle(detail::JoinRef<detail::JoinStateBase> state) noexcept : state_(std::move(state)) {}

  void abort() const noexcept {
    if (state_) state_->request_abort();
  }
  bool is_finished() const noexcept { return !state_ || state_->is_finished(); }

 private:
  detail::JoinRef<detail::JoinStateBase> state_;
};

template <class T>
class [[nodiscard]] JoinHandle {
 public:
  using value_type = T;

  JoinHandle() noexcept = default;
  JoinHandle(detail::JoinRef<detail::JoinStateBase> state, detail::JoinSlot<T>* slot) noexcept
      : state_(std::move(state)), slot_(slot) {}
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;

  bool valid() const noexcept { return static_cast<bool>(state_); }
  bool is_finished() const noexcept { return state_->is_finished(); }
  void abort() const noexcept { state_->request_abort(); }
  AbortHandle abort_handle() const noexcept { return AbortHandle(state_); }
  // Lets the task run on without anyone waiting for it; the same as dropping the handle.
  void detach() && noexcept { state_.reset(); }

  // The outcome; await it once.
  JoinAwaiter<T> operator co_await() && noexcept { return {std::move(state_), slot_}; }
  JoinAwaiter<T> operator co_await() & noexcept { return {state_, slot_}; }

  // The outcome of a finished task, taken without waiting.
  std::expected<T, JoinError> take_finished() noexcept {
    if (!state_->is_finished()) detail::fatal("take_finished on a running task");
    return slot_->take();
  }
  // For a thread outside any runtime: blocks until the task is finished.
  std::expected<T, JoinError> blocking_join() noexcept {
    state_->wait_blocking();
    return slot_->take();
  }

  detail::JoinStateBase* state() const noexcept { return state_.get(); }

 private:
  detail::JoinRef<detail::JoinStateBase> state_;
  detail::JoinSlot<T>* slot_ = nullptr;
};

// A JoinHandle that aborts its task when dropped, for work that must not outlive its owner.
template <class T>
class [[nodiscard]] AbortOnDropHandle {
 public:
  AbortOnDropHandle() noexcept = default;
  explicit AbortOnDropHandle(JoinHandle<T> handle) noexcept : handle_(std::move(handle)) {}
  AbortOnDropHandle(AbortOnDropHandle&&) noexcept = default;
  AbortOnDropHandle& operator=(AbortOnDropHandle&& other) noexcept {
    if (this != &other) {
      abort();
      handle_ = std::move(other.handle_);
    }
    return *this;
  }
  ~AbortOnDropHandle() { abort(); }

  void abort() const noexcept {
    if (handle_.valid()) handle_.abort();
  }
  bool is_finished() const noexcept { return handle_.is_finished(); }
  JoinAwaiter<T> operator co_await() & noexcept { return handle_.operator co_await(); }
  // Gives up the abort-on-drop duty.
  JoinHandle<T> release() && noexcept { return std::move(handle_); }

 private:
  JoinHandle<T> handle_;
};

}  // namespace platform::runtime
