#include "platform/runtime/wake_scope.hpp"

namespace platform::runtime {

// Lock order: a scope's lock may be held while the lock of the target it wakes (its owner's
// task, or an enclosing scope) is taken, never the reverse. The owner's wait is armed and
// withdrawn on the owner's thread; other threads only read its state, under the lock.

WakeScope::~WakeScope() {
  std::lock_guard lock(mutex_);
  if (owner_.registered()) owner_.withdraw();
  while (detail::ListNode* node = ready_.pop_front()) static_cast<detail::WakeNode*>(node)->queued = false;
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
