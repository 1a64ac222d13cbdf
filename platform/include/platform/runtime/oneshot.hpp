#pragma once
// A channel for exactly one value.
//
//   auto [tx, rx] = oneshot::channel<Reply>();
//   std::move(tx).send(reply);                   // fails (value back) if rx is gone
//   std::expected<Reply, oneshot::RecvError> got = co_await rx;   // Closed if tx went unsent

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/runtime/detail/locked_wait.hpp"
#include "platform/runtime/detail/waiter.hpp"

namespace platform::runtime::oneshot {

enum class RecvError : unsigned char { Closed };
std::string_view to_string(RecvError error);  // "sender dropped without sending"
enum class TryRecvError : unsigned char { Empty, Closed };
std::string_view to_string(TryRecvError error);  // "no value yet", "sender dropped without sending"

namespace detail {

using runtime::detail::IntrusiveList;

template <class T>
struct State {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_done = false;  // sent or dropped
  bool receiver_gone = false;
  IntrusiveList receive_waiters;
  IntrusiveList close_waiters;
};

// Waits for the sender to send or go (receiver side), or for the receiver to go (sender side).
template <class T, bool FOR_RECEIVER>
class WaitAwaiter : public runtime::detail::LockedWait<State<T>> {
 public:
  using runtime::detail::LockedWait<State<T>>::LockedWait;

  bool await_suspend(std::coroutine_handle<> handle) noexcept {
    State<T>& state = *this->state_;
    std::lock_guard lock(state.mutex);
    return this->wait_unless(FOR_RECEIVER ? state.sender_done : state.receiver_gone,
                             FOR_RECEIVER ? state.receive_waiters : state.close_waiters, handle);
  }
};

}  // namespace detail

template <class T>
class [[nodiscard]] RecvAwaiter : public detail::WaitAwaiter<T, true> {
 public:
  using detail::WaitAwaiter<T, true>::WaitAwaiter;
  std::expected<T, RecvError> await_resume() {
    this->consumed();
    std::lock_guard lock(this->state_->mutex);
    if (!this->state_->value) return std::unexpected(RecvError::Closed);
    T value = std::move(*this->state_->value);
    this->state_->value.reset();
    return value;
  }
};

template <class T>
class [[nodiscard]] SenderClosed : public detail::WaitAwaiter<T, false> {
 public:
  using detail::WaitAwaiter<T, false>::WaitAwaiter;
  void await_resume() noexcept { this->consumed(); }
};

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::State<T>> state) noexcept : state_(std::move(state)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      finish();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { finish(); }

  std::expected<void, T> send(T value) && {
    std::shared_ptr<detail::State<T>> state = std::move(state_);
    std::lock_guard lock(state->mutex);
    if (state->receiver_gone) return std::unexpected(std::move(value));
    state->value.emplace(std::move(value));
    state->sender_done = true;
    runtime::detail::notify_all(state->receive_waiters);
    return {};
  }
  bool is_closed() const noexcept {
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }
  // Completes when the receiver is gone: the answer is no longer wanted.
  SenderClosed<T> closed() const noexcept { return SenderClosed<T>(state_); }

 private:
  void finish() noexcept {
    if (!state_) return;
    std::shared_ptr<detail::State<T>> state = std::move(state_);
    std::lock_guard lock(state->mutex);
    state->sender_done = true;
    runtime::detail::notify_all(state->receive_waiters);
  }

  std::shared_ptr<detail::State<T>> state_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::State<T>> state) noexcept : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { drop(); }

  RecvAwaiter<T> operator co_await() const noexcept { return RecvAwaiter<T>(state_); }

  std::expected<T, TryRecvError> try_recv() {
    std::lock_guard lock(state_->mutex);
    if (state_->value) {
      T value = std::move(*state_->value);
      state_->value.reset();
      return value;
    }
    return std::unexpected(state_->sender_done ? TryRecvError::Closed : TryRecvError::Empty);
  }

  // Refuses the value from now on; one sent before can still be received.
  void close() noexcept {
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    runtime::detail::notify_all(state_->close_waiters);
  }

 private:
  void drop() noexcept {
    if (!state_) return;
    std::optional<T> abandoned;  // destroyed after the lock is released
    std::shared_ptr<detail::State<T>> state = std::move(state_);
    std::lock_guard lock(state->mutex);
    state->receiver_gone = true;
    abandoned.swap(state->value);
    runtime::detail::notify_all(state->close_waiters);
  }

  std::shared_ptr<detail::State<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto state = std::make_shared<detail::State<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace platform::runtime::oneshot
