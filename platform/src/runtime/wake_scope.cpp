#include "platform/runtime/wake_scope.hpp"

namespace platform::runtime {

// Lock order: a scope's lock may be held while the lock of the target it wakes (its owner's
// task, or an enclosing scope) is taken, never the reverse. The owner's wait is armed and
// withdrawn on the owner's thread; other threads only read its state, under the lock.

WakeScope::~WakeScope() {
  // Each watched wait withdraws through its own primitive, under that primitive's lock, which
  // orders it after a wake-up in progress on another thread; this lock is not held meanwhile
  // (a primitive's lock comes before a scope's). Its withdrawal takes its record out.
  for (;;) {
    Watched left;
    {
      std::lock_guard lock(mutex_);
      if (watched_count_ == 0) break;
      left = watched_[watched_count_ - 1];
    }
    left.abandon(left.awaiter);
    std::lock_guard lock(mutex_);
    if (watched_count_ > 0 && watched_[watched_count_ - 1].waiter == left.waiter) {
      detail::fatal("a watched wait stayed armed in a WakeScope after abandon_wait()");
    }
  }
  std::lock_guard lock(mutex_);
  if (owner_.registered()) owner_.withdraw();
  while (detail::ListNode* node = ready_.pop_front()) static_cast<detail::WakeNode*>(node)->queued = false;
}

// From arm(), under the primitive's lock: a wait armed by watch() is recorded. The waits of
// the scope's own coroutines live in frames that go before the scope.
bool WakeScope::hold(detail::Waiter& waiter) noexcept {
  if (watching_.awaiter == nullptr) return false;
  std::lock_guard lock(mutex_);
  if (watched_count_ == MAX_WATCHED) detail::fatal("a WakeScope watches more waits at once than it can hold");
  watched_[watched_count_++] = Watched{&waiter, watching_.awaiter, watching_.abandon};
  return true;
}

void WakeScope::let_go(detail::Waiter& waiter) noexcept {
  std::lock_guard lock(mutex_);
  for (std::size_t index = 0; index < watched_count_; ++index) {
    if (watched_[index].waiter != &waiter) continue;
    watched_[index] = watched_[--watched_count_];
    return;
  }
}

bool WakeScope::has_wakeups() const noexcept {
  std::lock_guard lock(mutex_);
  return !ready_.empty();
}

void WakeScope::wake(detail::WakeNode& node) noexcept {
  std::lock_guard lock(mutex_);
  if (!node.queued) {
    ready_.push_back(node);
    node.queued = true;
  }
  if (owner_.state() == detail::Waiter::State::Waiting) owner_.notify();
}

void WakeScope::unqueue(detail::WakeNode& node) noexcept {
  std::lock_guard lock(mutex_);
  if (node.queued) {
    detail::IntrusiveList::unlink(node);
    node.queued = false;
  }
}

void WakeScope::yield(detail::WakeNode& node) noexcept {
  std::lock_guard lock(mutex_);
  if (!node.queued) {
    ready_.push_back(node);
    node.queued = true;
  }
  if (owner_.state() == detail::Waiter::State::Waiting) {
    owner_.notify_after_others();
  } else {
    yielded_ = true;
  }
}

void WakeScope::resume_woken() noexcept {
  detail::IntrusiveList batch;
  {
    std::lock_guard lock(mutex_);
    while (detail::ListNode* node = ready_.pop_front()) batch.push_back(*node);
    yielded_ = false;
  }
  detail::WakeTargetSwap swap(*this);
  for (;;) {
    detail::WakeNode* node = nullptr;
    {
      // A coroutine resumed here may destroy frames whose nodes are still in the batch;
      // they leave it through unqueue(), under this lock.
      std::lock_guard lock(mutex_);
      node = static_cast<detail::WakeNode*>(batch.pop_front());
      if (node == nullptr) break;
      node->queued = false;
    }
    node->handle.resume();
  }
}

bool WakeScope::Woken::await_suspend(std::coroutine_handle<> handle) noexcept {
  std::lock_guard lock(scope_->mutex_);
  if (!scope_->ready_.empty() && !scope_->yielded_) return false;
  scope_->owner_.arm(handle);
  if (!scope_->ready_.empty()) {
    // Something in the scope gave way: let other tasks run before the owner looks at it.
    scope_->yielded_ = false;
    scope_->owner_.notify_after_others();
  }
  return true;
}

void WakeScope::Woken::await_resume() noexcept { scope_->owner_.mark_consumed(); }

void WakeScope::Woken::abandon_wait() noexcept {
  if (scope_ == nullptr) return;
  std::lock_guard lock(scope_->mutex_);
  if (scope_->owner_.registered()) scope_->owner_.withdraw();
}

}  // namespace platform::runtime
