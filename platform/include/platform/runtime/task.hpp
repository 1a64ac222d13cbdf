#pragma once
// Task<T>: a lazy coroutine. Nothing runs until it is awaited (inside another coroutine)
// or spawned on a runtime. Destroying a Task destroys its frame, and with it every local
// the coroutine holds, whether it finished or is suspended at some wait.
//
// An exception that leaves the coroutine is rethrown to whoever awaits it; a spawned task
// that throws ends as a failed join (JoinError::Kind::Panicked).
//
// Coroutine parameters are copied into the frame only when taken by value: a coroutine
// that outlives the expression creating it must not take references, and a lambda
// coroutine must not capture (the captures live in the lambda object, not the frame).

#include <coroutine>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace platform::runtime {

template <class T = void>
class Task;

namespace detail {

class TaskPromiseBase {
 public:
  std::suspend_always initial_suspend() const noexcept { return {}; }

  // A child that completes while its parent is suspended hands control back to the
  // parent. A child that completes inside the parent's await_suspend (without ever
  // suspending) returns normally instead, so long synchronous chains never nest stack
  // frames: g++ 12 does not turn symmetric transfer into a tail call without -O2.
  struct FinalAwaiter {
    bool await_ready() const noexcept { return false; }
    template <class Promise>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> self) noexcept {
      TaskPromiseBase& promise = self.promise();
      if (promise.parent_suspended_) return promise.continuation_;
      return std::noop_coroutine();
    }
    void await_resume() const noexcept {}
  };
  FinalAwaiter final_suspend() const noexcept { return {}; }

  void unhandled_exception() noexcept { exception_ = std::current_exception(); }

  bool has_exception() const noexcept { return exception_ != nullptr; }
  std::exception_ptr take_exception() noexcept { return std::exchange(exception_, nullptr); }

  void set_continuation(std::coroutine_handle<> parent) noexcept { continuation_ = parent; }
  void mark_parent_suspended() noexcept { parent_suspended_ = true; }
  // The awaiting frame is being destroyed while this one runs on: finish without it.
  void detach_parent() noexcept {
    parent_suspended_ = false;
    continuation_ = {};
  }
  // First await starts the coroutine; a later one (after a select dropped the first
  // awaiting frame) only waits for it.
  bool start_once() noexcept { return !std::exchange(started_, true); }

 protected:
  void rethrow_if_failed() {
    if (exception_) std::rethrow_exception(take_exception());
  }

 private:
  std::coroutine_handle<> continuation_;
  bool parent_suspended_ = false;
  bool started_ = false;
  std::exception_ptr exception_;
};

template <class T>
class TaskPromise final : public TaskPromiseBase {
 public:
  Task<T> get_return_object() noexcept;

  template <class U = T>
    requires std::is_constructible_v<T, U&&>
  void return_value(U&& value) noexcept(std::is_nothrow_constructible_v<T, U&&>) {
    value_.emplace(std::forward<U>(value));
  }

  T take_result() {
    rethrow_if_failed();
    return std::move(*value_);
  }

 private:
  std::optional<T> value_;
};

template <>
class TaskPromise<void> final : public TaskPromiseBase {
 public:
  Task<void> get_return_object() noexcept;
  void return_void() const noexcept {}
  void take_result() { rethrow_if_failed(); }
};

template <class T>
class TaskAwaiter {
 public:
  explicit TaskAwaiter(std::coroutine_handle<TaskPromise<T>> child) noexcept : child_(child) {}
  TaskAwaiter(TaskAwaiter&& other) noexcept : child_(other.child_) {}
  TaskAwaiter& operator=(TaskAwaiter&&) = delete;
  ~TaskAwaiter() {
    if (waiting_) child_.promise().detach_parent();
  }

  bool await_ready() const noexcept { return child_.done(); }
  bool await_suspend(std::coroutine_handle<> parent) noexcept {
    TaskPromise<T>& promise = child_.promise();
    promise.set_continuation(parent);
    if (promise.start_once()) {
      child_.resume();
      if (child_.done()) return false;  // finished without suspending: carry on inline
    }
    promise.mark_parent_suspended();
    waiting_ = true;
    return true;
  }
  T await_resume() {
    waiting_ = false;
    return child_.promise().take_result();
  }

 private:
  std::coroutine_handle<TaskPromise<T>> child_;
  bool waiting_ = false;
};

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::TaskPromise<T>;
  using value_type = T;
  using Handle = std::coroutine_handle<promise_type>;

  Task() noexcept = default;
  explicit Task(Handle handle) noexcept : handle_(handle) {}
  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  ~Task() { reset(); }

  bool valid() const noexcept { return static_cast<bool>(handle_); }

  detail::TaskAwaiter<T> operator co_await() & noexcept { return detail::TaskAwaiter<T>(handle_); }
  detail::TaskAwaiter<T> operator co_await() && noexcept { return detail::TaskAwaiter<T>(handle_); }

  // For the runtime: the frame, still owned by this Task.
  Handle handle() const noexcept { return handle_; }

  void reset() noexcept {
    if (handle_) std::exchange(handle_, {}).destroy();
  }

 private:
  Handle handle_;
};

template <class T>
Task<T> detail::TaskPromise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<TaskPromise<T>>::from_promise(*this));
}

inline Task<void> detail::TaskPromise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<TaskPromise<void>>::from_promise(*this));
}

}  // namespace platform::runtime
