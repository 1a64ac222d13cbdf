#pragma once
// How a suspended coroutine is woken. A primitive (semaphore, channel, timer, ...) keeps a
// list of Waiters under its own lock. Waking one never resumes the coroutine directly: it
// queues the waiter's WakeNode on the waiting task, and the task's run loop resumes it on
// the runtime. A Waiter lives in the coroutine frame; when the frame is destroyed while
// suspended (abort, a losing select branch, a timeout), its destructor withdraws it under
// the primitive's lock, which also orders it after any wake-up already in progress.

#include <coroutine>
#include <cstdint>

#include "platform/runtime/detail/intrusive_list.hpp"

namespace platform::runtime::detail {

class TaskBase;

// Writes the message to standard error and aborts: for misuse that cannot be reported
// (waiting outside a task, block_on inside a runtime).
[[noreturn]] void fatal(const char* message) noexcept;

// The task whose coroutine runs on this thread right now.
TaskBase& current_task() noexcept;

struct WakeNode : ListNode {
  std::coroutine_handle<> handle;
  TaskBase* task = nullptr;
  bool queued = false;  // in the task's ready list; guarded by the task's lock
};

class Waiter : public ListNode {
 public:
  enum class State : std::uint8_t { Idle, Waiting, Notified };

  Waiter() = default;
  // Only a wait that was never registered may be moved; the copy starts fresh. (A wait
  // that can be registered before it is awaited moves with take_over().)
  Waiter(Waiter&& other) noexcept : ListNode() {
    if (other.registered_) fatal("a registered wait was moved");
  }
  Waiter& operator=(Waiter&&) = delete;

  // --- under the primitive's lock ---
  State state() const noexcept { return state_; }
  // Registers the current task's wait. Without a handle (a wait registered before the
  // caller checks its condition) a notification is only recorded; set_handle(), from the
  // task that then waits, arms it.
  void arm(std::coroutine_handle<> handle) noexcept;
  void set_handle(std::coroutine_handle<> handle) noexcept;
  // arm() and join the end of `list`.
  void enqueue(IntrusiveList& list, std::coroutine_handle<> handle) noexcept {
    arm(handle);
    list.push_back(*this);
  }
  // Schedules the suspended coroutine behind every other ready task (yield_now).
  void notify_after_others() noexcept;
  // Records a notification and schedules the coroutine if it is suspended. A waiter in a
  // list must have been unlinked first (pop_front or IntrusiveList::unlink).
  void notify() noexcept;
  // For a wait that moves: this fresh waiter takes over `other`'s registration, its place
  // in its list and a notification it holds, leaving `other` unregistered. Fatal while a
  // task is suspended on `other`.
  void take_over(Waiter& other) noexcept;
  // For a wait that is dropped: leaves its list, or takes back a scheduled resumption that
  // has not run. Returns the state the wait was in.
  State withdraw() noexcept;

  // --- on the waiting task's own thread, no lock ---
  bool registered() const noexcept { return registered_; }
  // The coroutine runs again (await_resume): nothing is left to withdraw.
  void mark_consumed() noexcept { registered_ = false; }

 private:
  WakeNode wake_;
  State state_ = State::Idle;
  bool registered_ = false;
};

// Under the primitive's lock: notifies every waiter of `waiters`, first to last, leaving
// the list empty.
inline void notify_all(IntrusiveList& waiters) noexcept {
  while (ListNode* node = waiters.pop_front()) static_cast<Waiter*>(node)->notify();
}

}  // namespace platform::runtime::detail
