#pragma once
// Multi-producer, single-consumer channels.
//
//   auto [tx, rx] = mpsc::channel<Packet>(64);       // bounded: senders wait when full
//   co_await tx.send(packet);                        // std::expected<void, SendError<Packet>>
//   tx.try_send(packet);                             // Full or Closed, with the packet back
//   auto permit = co_await tx.reserve();             // a slot now, the value later
//   permit->send(packet);
//   while (auto packet = co_await rx.recv()) ...     // nullopt once closed and drained
//
// The channel closes when every Sender (and permit) is gone, or when the Receiver closes
// or goes. After closing, the receiver still gets every queued item, then nullopt. Waits
// are served first come, first served. Dropping a recv() never loses an item: items stay
// queued until a resumed recv() takes them; a dropped send() has sent nothing.

#include <cstddef>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/runtime/detail/budget.hpp"
#include "platform/runtime/detail/locked_wait.hpp"
#include "platform/runtime/detail/ring_queue.hpp"
#include "platform/runtime/detail/waiter.hpp"

namespace platform::runtime::mpsc {

enum class TrySendErrorKind : unsigned char { Full, Closed };
std::string_view to_string(TrySendErrorKind kind);  // "channel full", "channel closed"

// The receiver is gone or closed; the value comes back.
template <class T>
struct SendError {
  T value;
};
template <class T>
std::string_view to_string(const SendError<T>&) {
  return "channel closed";
}

template <class T>
struct TrySendError {
  TrySendErrorKind kind;
  T value;
};
template <class T>
std::string_view to_string(const TrySendError<T>& error) {
  return to_string(error.kind);
}

enum class TryRecvError : unsigned char { Empty, Disconnected };
std::string_view to_string(TryRecvError error);  // "channel empty", "channel closed"

namespace detail {

using runtime::detail::IntrusiveList;
using runtime::detail::ListNode;
using runtime::detail::Waiter;

inline constexpr std::size_t UNBOUNDED = std::numeric_limits<std::size_t>::max();

enum class SendOutcome : unsigned char { Pending, Reserved, Closed };

template <class T>
struct SendWaiter : Waiter {
  SendOutcome outcome = SendOutcome::Pending;
};

template <class T>
class ChannelState {
 public:
  explicit ChannelState(std::size_t capacity) noexcept : capacity_(capacity) {}

  std::mutex mutex;

  // --- everything below under `mutex` ---
  bool has_room() const noexcept { return queue_.size() + reserved_ < capacity_; }
  bool receiver_closed() const noexcept { return receiver_closed_; }
  // No item can arrive any more.
  bool drained_and_closed() const noexcept {
    return queue_.empty() && reserved_ == 0 && (senders_ == 0 || receiver_closed_);
  }

  void push(T&& value) {
    queue_.push_back(std::move(value));
    wake_receiver();
  }
  std::optional<T> pop() {
    if (queue_.empty()) return std::nullopt;
    std::optional<T> value(std::move(queue_.front()));
    queue_.pop_front();
    serve_senders();
    return value;
  }
  std::size_t size() const noexcept { return queue_.size(); }
  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t free_slots() const noexcept {
    return capacity_ == UNBOUNDED ? UNBOUNDED : capacity_ - queue_.size() - reserved_;
  }

  // Hands free slots to waiting senders, in order. A sender gets a reserved slot, not a
  // place for its value: the value moves only when the sender runs, so a send that is
  // dropped before it runs has sent nothing.
  void serve_senders() {
    while (has_room()) {
      ListNode* node = send_waiters_.pop_front();
      if (node == nullptr) return;
      auto& waiter = static_cast<SendWaiter<T>&>(*node);
      ++reserved_;
      waiter.outcome = SendOutcome::Reserved;
      waiter.notify();
    }
  }

  void wait_to_send(SendWaiter<T>& waiter, std::coroutine_handle<> handle) noexcept {
    waiter.enqueue(send_waiters_, handle);
  }
  bool senders_waiting() const noexcept { return !send_waiters_.empty(); }

  IntrusiveList& receive_waiters() noexcept { return receive_waiters_; }
  IntrusiveList& close_waiters() noexcept { return close_waiters_; }

  void take_reservation() noexcept { ++reserved_; }
  // Fills a reserved slot; false (the value left with the caller) when the receiver is gone.
  bool fill_reservation(T& value) {
    --reserved_;
    if (receiver_gone_) {
      close_if_drained();
      return false;
    }
    push(std::move(value));
    return true;
  }
  void return_reservation() {
    --reserved_;
    serve_senders();
    close_if_drained();
  }

  void add_sender() noexcept { ++senders_; }
  void remove_sender() {
    if (--senders_ == 0) close_if_drained();
  }

  // Receiver side: no more sends; queued items stay for the receiver.
  void close_from_receiver() {
    if (receiver_closed_) return;
    receiver_closed_ = true;
    while (ListNode* node = send_waiters_.pop_front()) {
      auto& waiter = static_cast<SendWaiter<T>&>(*node);
      waiter.outcome = SendOutcome::Closed;
      waiter.notify();
    }
    runtime::detail::notify_all(close_waiters_);
    close_if_drained();
  }
  // The receiver is gone: the queued items are handed to the caller to destroy unlocked.
  runtime::detail::RingQueue<T> drop_receiver() {
    close_from_receiver();
    receiver_gone_ = true;
    return std::exchange(queue_, {});
  }

 private:
  void wake_receiver() noexcept { runtime::detail::notify_all(receive_waiters_); }
  void close_if_drained() noexcept {
    if (drained_and_closed()) wake_receiver();
  }

  const std::size_t capacity_;
  runtime::detail::RingQueue<T> queue_;
  std::size_t reserved_ = 0;
  std::size_t senders_ = 1;
  bool receiver_closed_ = false;
  bool receiver_gone_ = false;
  IntrusiveList send_waiters_;
  IntrusiveList receive_waiters_;
  IntrusiveList close_waiters_;
};

template <class T>
using StatePtr = std::shared_ptr<ChannelState<T>>;

// Waits for a free slot (first come, first served) and reserves it.
template <class T>
class ReserveAwaiterBase {
 public:
  explicit ReserveAwaiterBase(StatePtr<T> state) noexcept : state_(std::move(state)) {}
  ReserveAwaiterBase(ReserveAwaiterBase&&) noexcept = default;
  ~ReserveAwaiterBase() {
    if (!waiter_.registered()) return;
    std::lock_guard lock(state_->mutex);
    if (waiter_.withdraw() == Waiter::State::Notified && waiter_.outcome == SendOutcome::Reserved) {
      state_->return_reservation();  // granted, but dropped before it ran
    }
  }

  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> handle) {
    std::lock_guard lock(state_->mutex);
    if (state_->receiver_closed()) {
      outcome_ = SendOutcome::Closed;
    } else if (!state_->senders_waiting() && state_->has_room()) {
      state_->take_reservation();
      if (!runtime::detail::take_budget()) {
        // The slot is ours now; the sender resumes after the other tasks, or gives it back.
        waiter_.outcome = SendOutcome::Reserved;
        waiter_.serve_after_others(handle);
        return true;
      }
      outcome_ = SendOutcome::Reserved;
    } else {
      state_->wait_to_send(waiter_, handle);
      return true;
    }
    return false;
  }

 protected:
  // Reserved or Closed; a reservation is now the caller's to fill or return.
  SendOutcome take_outcome() noexcept {
    if (waiter_.registered()) {
      waiter_.mark_consumed();
      return waiter_.outcome;
    }
    return outcome_;
  }

  StatePtr<T> state_;
  SendWaiter<T> waiter_;
  SendOutcome outcome_ = SendOutcome::Pending;
};

}  // namespace detail

template <class T>
class Permit;

template <class T>
class [[nodiscard]] SendAwaiter : public detail::ReserveAwaiterBase<T> {
 public:
  SendAwaiter(detail::StatePtr<T> state, T value)
      : detail::ReserveAwaiterBase<T>(std::move(state)), value_(std::move(value)) {}
  SendAwaiter(SendAwaiter&&) noexcept = default;

  std::expected<void, SendError<T>> await_resume() {
    if (this->take_outcome() == detail::SendOutcome::Reserved) {
      std::lock_guard lock(this->state_->mutex);
      if (this->state_->fill_reservation(value_)) return {};
    }
    return std::unexpected(SendError<T>{std::move(value_)});
  }

 private:
  T value_;
};

template <class T>
class [[nodiscard]] ReserveAwaiter : public detail::ReserveAwaiterBase<T> {
 public:
  explicit ReserveAwaiter(detail::StatePtr<T> state) noexcept : detail::ReserveAwaiterBase<T>(std::move(state)) {}

  std::expected<Permit<T>, SendError<std::monostate>> await_resume() {
    if (this->take_outcome() == detail::SendOutcome::Closed) return std::unexpected(SendError<std::monostate>{});
    return Permit<T>(this->state_);
  }
};

// One reserved slot: send() fills it without waiting; dropping it frees the slot.
template <class T>
class [[nodiscard]] Permit {
 public:
  explicit Permit(detail::StatePtr<T> state) noexcept : state_(std::move(state)) {}
  Permit(Permit&&) noexcept = default;
  Permit& operator=(Permit&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Permit() { release(); }

  // Queues the value; if the receiver is gone it is dropped.
  void send(T value) && {
    detail::StatePtr<T> state = std::move(state_);
    std::lock_guard lock(state->mutex);
    state->fill_reservation(value);
  }

 private:
  void release() {
    if (!state_) return;
    detail::StatePtr<T> state = std::move(state_);
    std::lock_guard lock(state->mutex);
    state->return_reservation();
  }

  detail::StatePtr<T> state_;
};

// Completes when the receiver has closed or gone.
template <class T>
class [[nodiscard]] ClosedAwaiter : public runtime::detail::LockedWait<detail::ChannelState<T>> {
 public:
  using runtime::detail::LockedWait<detail::ChannelState<T>>::LockedWait;

  bool await_suspend(std::coroutine_handle<> handle) noexcept {
    std::lock_guard lock(this->state_->mutex);
    return this->wait_unless(this->state_->receiver_closed(), this->state_->close_waiters(), handle);
  }
  void await_resume() noexcept { this->consumed(); }
};

namespace detail {

// What Sender and UnboundedSender share: counting, closure, identity.
template <class T>
class SenderBase {
 public:
  explicit SenderBase(StatePtr<T> state) noexcept : state_(std::move(state)) {}
  SenderBase(const SenderBase& other) noexcept : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      state_->add_sender();
    }
  }
  SenderBase(SenderBase&&) noexcept = default;
  SenderBase& operator=(SenderBase other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~SenderBase() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->remove_sender();
  }

  bool is_closed() const noexcept {
    std::lock_guard lock(state_->mutex);
    return state_->receiver_closed();
  }
  ClosedAwaiter<T> closed() const noexcept { return ClosedAwaiter<T>(state_); }
  bool same_channel(const SenderBase& other) const noexcept { return state_ == other.state_; }

 protected:
  StatePtr<T> state_;
};

}  // namespace detail

template <class T>
class Sender : public detail::SenderBase<T> {
 public:
  using detail::SenderBase<T>::SenderBase;

  // Waits for room, then queues the value; fails (giving it back) when the channel closes.
  SendAwaiter<T> send(T value) const { return SendAwaiter<T>(this->state_, std::move(value)); }

  std::expected<void, TrySendError<T>> try_send(T value) const {
    std::lock_guard lock(this->state_->mutex);
    if (this->state_->receiver_closed()) return std::unexpected(TrySendError<T>{TrySendErrorKind::Closed, std::move(value)});
    if (this->state_->senders_waiting() || !this->state_->has_room()) {
      return std::unexpected(TrySendError<T>{TrySendErrorKind::Full, std::move(value)});
    }
    this->state_->push(std::move(value));
    return {};
  }

  // Waits for room and keeps it for a later send.
  ReserveAwaiter<T> reserve() const noexcept { return ReserveAwaiter<T>(this->state_); }

  std::expected<Permit<T>, TrySendErrorKind> try_reserve() const noexcept {
    std::lock_guard lock(this->state_->mutex);
    if (this->state_->receiver_closed()) return std::unexpected(TrySendErrorKind::Closed);
    if (this->state_->senders_waiting() || !this->state_->has_room()) return std::unexpected(TrySendErrorKind::Full);
    this->state_->take_reservation();
    return Permit<T>(this->state_);
  }

  // Free slots right now, and the channel's size.
  std::size_t capacity() const noexcept {
    std::lock_guard lock(this->state_->mutex);
    return this->state_->free_slots();
  }
  std::size_t max_capacity() const noexcept { return this->state_->capacity(); }
};

template <class T>
class UnboundedSender : public detail::SenderBase<T> {
 public:
  using detail::SenderBase<T>::SenderBase;

  std::expected<void, SendError<T>> send(T value) const {
    std::lock_guard lock(this->state_->mutex);
    if (this->state_->receiver_closed()) return std::unexpected(SendError<T>{std::move(value)});
    this->state_->push(std::move(value));
    return {};
  }
};

// Takes items in order; `recv_many` takes a batch of what is queued (at least one).
template <class T>
class [[nodiscard]] RecvAwaiter : public runtime::detail::LockedWait<detail::ChannelState<T>> {
 public:
  RecvAwaiter(detail::StatePtr<T> state, std::vector<T>* batch, std::size_t limit) noexcept
      : runtime::detail::LockedWait<detail::ChannelState<T>>(std::move(state)), batch_(batch), limit_(limit) {}

  bool await_suspend(std::coroutine_handle<> handle) noexcept {
    std::lock_guard lock(this->state_->mutex);
    const bool ready = this->state_->size() > 0 || this->state_->drained_and_closed();
    return this->wait_unless(ready, this->state_->receive_waiters(), handle);
  }

 protected:
  // The items stay in the channel until here, so a dropped wait loses none.
  std::optional<T> take_one() {
    this->consumed();
    std::lock_guard lock(this->state_->mutex);
    return this->state_->pop();
  }
  std::size_t take_batch() {
    this->consumed();
    std::lock_guard lock(this->state_->mutex);
    std::size_t taken = 0;
    while (taken < limit_) {
      std::optional<T> item = this->state_->pop();
      if (!item) break;
      batch_->push_back(std::move(*item));
      ++taken;
    }
    return taken;
  }

 private:
  std::vector<T>* batch_;
  std::size_t limit_;
};

template <class T>
class [[nodiscard]] RecvOne : public RecvAwaiter<T> {
 public:
  explicit RecvOne(detail::StatePtr<T> state) noexcept : RecvAwaiter<T>(std::move(state), nullptr, 1) {}
  // An item, or nullopt once the channel is closed and empty.
  std::optional<T> await_resume() { return this->take_one(); }
};

template <class T>
class [[nodiscard]] RecvMany : public RecvAwaiter<T> {
 public:
  RecvMany(detail::StatePtr<T> state, std::vector<T>& batch, std::size_t limit) noexcept
      : RecvAwaiter<T>(std::move(state), &batch, limit) {}
  // How many items were appended; 0 once the channel is closed and empty.
  std::size_t await_resume() { return this->take_batch(); }
};

template <class T>
class Receiver {
 public:
  explicit Receiver(detail::StatePtr<T> state) noexcept : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { drop(); }

  RecvOne<T> recv() const noexcept { return RecvOne<T>(state_); }
  RecvMany<T> recv_many(std::vector<T>& batch, std::size_t limit) const noexcept {
    return RecvMany<T>(state_, batch, limit == 0 ? 1 : limit);
  }

  std::expected<T, TryRecvError> try_recv() {
    std::lock_guard lock(state_->mutex);
    if (std::optional<T> item = state_->pop()) return std::move(*item);
    if (state_->drained_and_closed()) return std::unexpected(TryRecvError::Disconnected);
    return std::unexpected(TryRecvError::Empty);
  }

  // Refuses further sends; what is queued can still be received.
  void close() {
    std::lock_guard lock(state_->mutex);
    state_->close_from_receiver();
  }
  bool is_closed() const noexcept {
    std::lock_guard lock(state_->mutex);
    return state_->receiver_closed() || state_->drained_and_closed();
  }
  std::size_t size() const noexcept {
    std::lock_guard lock(state_->mutex);
    return state_->size();
  }
  bool empty() const noexcept { return size() == 0; }

 private:
  void drop() {
    if (!state_) return;
    runtime::detail::RingQueue<T> abandoned;
    {
      std::lock_guard lock(state_->mutex);
      abandoned = state_->drop_receiver();
    }
    state_.reset();
  }

  detail::StatePtr<T> state_;
};

template <class T>
using UnboundedReceiver = Receiver<T>;

// A bounded channel of `capacity` (at least 1) items.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  if (capacity == 0) runtime::detail::fatal("a bounded channel needs a capacity of at least 1");
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

template <class T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> unbounded_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>(detail::UNBOUNDED);
  return {UnboundedSender<T>(state), Receiver<T>(state)};
}

}  // namespace platform::runtime::mpsc
