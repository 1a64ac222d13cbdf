#pragma once
// The common shape of a wait on a shared state whose `mutex` guards its waiter lists:
// register under the lock unless the condition already holds, withdraw when dropped.

#include <coroutine>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/runtime/detail/waiter.hpp"

namespace platform::runtime::detail {

template <class State>
class LockedWait {
 public:
  explicit LockedWait(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}
  LockedWait(LockedWait&&) noexcept = default;
  LockedWait& operator=(LockedWait&&) = delete;
  ~LockedWait() {
    if (!waiter_.registered()) return;
    std::lock_guard lock(state_->mutex);
    waiter_.withdraw();
  }

  bool await_ready() const noexcept { return false; }

 protected:
  // Under state_->mutex: joins `waiters` unless `done`; returns whether to suspend.
  bool wait_unless(bool done, IntrusiveList& waiters, std::coroutine_handle<> handle) noexcept {
    if (done) return false;
    waiter_.enqueue(waiters, handle);
    return true;
  }
  void consumed() noexcept { waiter_.mark_consumed(); }

  std::shared_ptr<State> state_;

 private:
  Waiter waiter_;
};

}  // namespace platform::runtime::detail
