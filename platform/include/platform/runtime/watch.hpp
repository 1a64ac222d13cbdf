#pragma once
// A channel that holds only the latest value. Receivers read it at any time and wait for
// changes; each receiver remembers which version it has seen.
//
//   auto [tx, rx] = watch::channel<Status>(Status::Stopped);
//   tx.send(Status::Running);
//   while (co_await rx.changed()) { Status now = rx.borrow_and_update(); ... }
//
// changed() reports a version this receiver has not seen even after the sender has gone;
// once the sender is gone and everything is seen it fails with Closed.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/runtime/detail/waiter.hpp"

namespace platform::runtime::watch {

enum class RecvError : unsigned char { Closed };
std::string_view to_string(RecvError error);  // "watch sender dropped"

namespace detail {

using runtime::detail::IntrusiveList;

template <class T>
struct State {
  explicit State(T initial) : value(std::move(initial)) {}

  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool sender_gone = false;
  std::size_t receivers = 1;
  IntrusiveList waiters;
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class [[nodiscard]] Changed {
 public:
  explicit Changed(Receiver<T>& receiver) noexcept : receiver_(receiver) {}
  Changed(Changed&&) noexcept = default;
  ~Changed() {
    if (!waiter_.registered()) return;
    std::lock_guard lock(state().mutex);
    waiter_.withdraw();
  }

  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> handle) noexcept {
    std::lock_guard lock(state().mutex);
    if (state().version != receiver_.seen_ || state().sender_gone) return false;
    waiter_.enqueue(state().waiters, handle);
    return true;
  }
  // Marks the new version seen.
  std::expected<void, RecvError> await_resume() noexcept {
    waiter_.mark_consumed();
    std::lock_guard lock(state().mutex);
    if (state().version == receiver_.seen_) return std::unexpected(RecvError::Closed);
    receiver_.seen_ = state().version;
    return {};
  }

 private:
  detail::State<T>& state() const noexcept { return *receiver_.state_; }

  Receiver<T>& receiver_;
  runtime::detail::Waiter waiter_;
};

template <class T>
class Receiver {
 public:
  Receiver(std::shared_ptr<detail::State<T>> state, std::uint64_t seen) noexcept
      : state_(std::move(state)), seen_(seen) {}
  Receiver(const Receiver& other) : state_(other.state_), seen_(other.seen_) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
  }
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)), seen_(other.seen_) {}
  Receiver& operator=(Receiver other) noexcept {
    std::swap(state_, other.state_);
    std::swap(seen_, other.seen_);
    return *this;
  }
  ~Receiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
  }

  // A copy of the latest value.
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  // A copy of the latest value, which now counts as seen.
  T borrow_and_update() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }
  std::expected<bool, RecvError> has_changed() const noexcept {
    std::lock_guard lock(state_->mutex);
    if (state_->version != seen_) return true;
    if (state_->sender_gone) return std::unexpected(RecvError::Closed);
    return false;
  }
  void mark_unchanged() noexcept {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
  }
  // Completes when a version this receiver has not seen exists; the receiver must outlive
  // the wait.
  Changed<T> changed() noexcept { return Changed<T>(*this); }

 private:
  friend class Changed<T>;

  std::shared_ptr<detail::State<T>> state_;
  std::uint64_t seen_;
};

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::State<T>> state) noexcept : state_(std::move(state)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { close(); }

  // Stores the value and notifies; fails (value back) when no receiver is left.
  std::expected<void, T> send(T value) {
    std::optional<T> old;  // destroyed after the lock is released
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receivers == 0) return std::unexpected(std::move(value));
      old.emplace(replace_locked(std::move(value)));
    }
    return {};
  }

  // Stores the value whether or not anyone listens; returns the previous one.
  T send_replace(T value) {
    std::lock_guard lock(state_->mutex);
    return replace_locked(std::move(value));
  }

  // Changes the value in place and notifies. `modify` runs under the channel's lock.
  template <class F>
  void send_modify(F&& modify) {
    std::lock_guard lock(state_->mutex);
    std::forward<F>(modify)(state_->value);
    bump_locked();
  }
  // As send_modify, but notifies only when `modify` returns true.
  template <class F>
  bool send_if_modified(F&& modify) {
    std::lock_guard lock(state_->mutex);
    if (!std::forward<F>(modify)(state_->value)) return false;
    bump_locked();
    return true;
  }

  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  Receiver<T> subscribe() const {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    return Receiver<T>(state_, state_->version);
  }
  std::size_t receiver_count() const noexcept {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  T replace_locked(T value) {
    T old = std::exchange(state_->value, std::move(value));
    bump_locked();
    return old;
  }
  void bump_locked() noexcept {
    ++state_->version;
    runtime::detail::notify_all(state_->waiters);
  }
  void close() noexcept {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->sender_gone = true;
    runtime::detail::notify_all(state_->waiters);
  }

  std::shared_ptr<detail::State<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
  auto state = std::make_shared<detail::State<T>>(std::move(initial));
  return {Sender<T>(state), Receiver<T>(state, 0)};
}

}  // namespace platform::runtime::watch
