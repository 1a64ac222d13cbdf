#pragma once
// The shared completion state behind a JoinHandle: a reference count, the outcome, and the
// one party waiting for it (a suspended coroutine, a join set, or a blocked thread).

#include <atomic>
#include <condition_variable>
#include <coroutine>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/runtime/detail/waiter.hpp"
#include "platform/runtime/join_error.hpp"

namespace platform::runtime::detail {

template <class T>
using JoinResult = std::expected<T, JoinError>;

// A task or job that throws has a bug: say so in the log, whether or not anyone joins it.
JoinError panic_from(std::exception_ptr thrown) noexcept;

// Told (under the join lock) when a task of a join set finishes.
class JoinListener {
 public:
  virtual void on_join_ready(std::uint64_t id) noexcept = 0;

 protected:
  ~JoinListener() = default;
};

class JoinStateBase {
 public:
  JoinStateBase(const JoinStateBase&) = delete;
  JoinStateBase& operator=(const JoinStateBase&) = delete;

  void add_ref() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  bool is_finished() const noexcept { return finished_.load(std::memory_order_acquire); }

  // Asks the work to stop; a task is cancelled at its next suspension point, a blocking
  // job only if it has not started.
  virtual void request_abort() noexcept = 0;

  // Registers the awaiting coroutine; false when the outcome is already there.
  bool register_joiner(Waiter& waiter, std::coroutine_handle<> handle) noexcept;
  void withdraw_joiner(Waiter& waiter) noexcept;
  // At most one listener; told at once if the outcome is already there.
  void set_listener(JoinListener* listener, std::uint64_t id) noexcept;
  void clear_listener() noexcept;
  // Blocks the calling thread (never a runtime thread) until the outcome is there.
  void wait_blocking() noexcept;

 protected:
  JoinStateBase() = default;
  virtual ~JoinStateBase() = default;

  template <class Store>
  void finish_with(Store&& store) noexcept {
    std::lock_guard lock(mutex_);
    store();
    finished_.store(true, std::memory_order_release);
    publish_locked();
  }

 private:
  void publish_locked() noexcept;

  std::atomic<std::uint32_t> refs_{1};
  std::atomic<bool> finished_{false};
  std::mutex mutex_;
  IntrusiveList joiners_;
  JoinListener* listener_ = nullptr;
  std::uint64_t listener_id_ = 0;
  std::condition_variable* blocked_ = nullptr;
};

// An owning reference to a JoinStateBase (or a class derived from it).
template <class State>
class JoinRef {
 public:
  JoinRef() noexcept = default;
  // Adopts one reference that the caller already holds.
  explicit JoinRef(State* state) noexcept : state_(state) {}
  JoinRef(const JoinRef& other) noexcept : state_(other.state_) {
    if (state_) state_->add_ref();
  }
  JoinRef(JoinRef&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  JoinRef& operator=(JoinRef other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~JoinRef() {
    if (state_) state_->release();
  }

  State* get() const noexcept { return state_; }
  State* operator->() const noexcept { return state_; }
  explicit operator bool() const noexcept { return state_ != nullptr; }
  void reset() noexcept { JoinRef().swap(*this); }
  void swap(JoinRef& other) noexcept { std::swap(state_, other.state_); }

 private:
  State* state_ = nullptr;
};

// The typed outcome; written once under the join lock, read by the single joiner after
// is_finished().
template <class T>
class JoinSlot {
 public:
  JoinResult<T> take() noexcept {
    if (!result_) fatal("the outcome of a task was taken twice");
    JoinResult<T> result = std::move(*result_);
    result_.reset();
    return result;
  }
  void put(JoinResult<T>&& result) noexcept { result_.emplace(std::move(result)); }

 private:
  std::optional<JoinResult<T>> result_;
};

}  // namespace platform::runtime::detail
