#include "platform/runtime/notify.hpp"

#include <mutex>

namespace platform::runtime {
namespace detail {

class NotifyState {
 public:
  std::mutex mutex;
  IntrusiveList waiters;
  std::uint64_t generation = 0;  // counts notify_waiters() calls
  bool permit = false;

  void notify_one_locked() noexcept {
    if (ListNode* node = waiters.pop_front()) {
      auto& waiter = static_cast<Notified::NotifyWaiter&>(*node);
      waiter.by_one = true;
      waiter.notify();
    } else {
      permit = true;
    }
  }
};

}  // namespace detail

Notify::Notify() : state_(std::make_shared<detail::NotifyState>()) {}

void Notify::notify_one() const noexcept {
  std::lock_guard lock(state_->mutex);
  state_->notify_one_locked();
}

void Notify::notify_waiters() const noexcept {
  std::lock_guard lock(state_->mutex);
  ++state_->generation;
  detail::notify_all(state_->waiters);
}

Notified Notify::notified() const noexcept {
  std::lock_guard lock(state_->mutex);
  return Notified(state_, state_->generation);
}

Notified::Notified(Notified&& other) noexcept
    : state_(other.state_),
      generation_(other.generation_),
      done_(other.done_),
      holds_one_(std::exchange(other.holds_one_, false)) {
  if (!other.waiter_.registered()) return;
  std::lock_guard lock(state_->mutex);
  waiter_.take_over(other.waiter_);
  waiter_.by_one = other.waiter_.by_one;
}

bool Notified::register_locked(std::coroutine_handle<> handle) noexcept {
  if (generation_ != state_->generation) {
    done_ = true;
  } else if (state_->permit) {
    state_->permit = false;
    done_ = true;
    holds_one_ = true;
  } else {
    waiter_.enqueue(state_->waiters, handle);
  }
  return !done_;
}

void Notified::enable() noexcept {
  if (done_ || waiter_.registered()) return;
  std::lock_guard lock(state_->mutex);
  register_locked({});
}

bool Notified::await_suspend(std::coroutine_handle<> handle) noexcept {
  std::lock_guard lock(state_->mutex);
  if (!waiter_.registered()) return register_locked(handle);
  if (waiter_.state() == detail::Waiter::State::Notified) {  // while enabled, before the await
    waiter_.mark_consumed();
    done_ = true;
    return false;
  }
  waiter_.set_handle(handle);
  return true;
}

void Notified::await_resume() noexcept {
  waiter_.mark_consumed();
  done_ = true;
  holds_one_ = false;
}

void Notified::abandon_wait() noexcept {
  if (!waiter_.registered()) return;
  std::lock_guard lock(state_->mutex);
  if (waiter_.state() == detail::Waiter::State::Waiting) {
    waiter_.set_handle({});
  } else {
    waiter_.withdraw();
    done_ = true;
    holds_one_ = waiter_.by_one;
  }
}

Notified::~Notified() {
  if (!waiter_.registered() && !holds_one_) return;
  std::lock_guard lock(state_->mutex);
  if (waiter_.registered()) {
    if (waiter_.withdraw() == detail::Waiter::State::Notified && waiter_.by_one) state_->notify_one_locked();
  } else {
    state_->notify_one_locked();
  }
}

}  // namespace platform::runtime
