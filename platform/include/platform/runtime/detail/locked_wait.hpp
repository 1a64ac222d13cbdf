#pragma once
// The common shape of a wait on a shared state whose `mutex` guards its waiter lists:
// register under the lock unless the condition already holds, withdraw when dropped.

#include <coroutine>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/runtime/detail/budget.hpp"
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
  // Under state_->mutex: joins `waiters` unless `done`; returns whether to suspend. When
  // the task's budget is spent a wait that is done resumes after the other ready tasks;
  // await_resume takes what it waited for only then.
  bool wait_unless(bool done, IntrusiveList& waiters, std::coroutine_handle<> handle) noexcept {
    if (!done) {
      waiter_.enqueue(waiters, handle);
    } else if (take_budget()) {
      return false;
    } else {
      waiter_.serve_after_others(handle);
    }
    return true;
  }
  void consumed() noexcept { waiter_.mark_consumed(); }

  std::shared_ptr<State> state_;

 private:
  Waiter waiter_;
};

}  // namespace platform::runtime::detail
