#pragma once
// How a suspended coroutine is woken. A primitive (semaphore, channel, timer, ...) keeps a
// list of Waiters under its own lock. Waking one never resumes the coroutine directly: it
// queues the waiter's WakeNode on the wake target that was current when the wait was
// armed (the waiting task, or a WakeScope the task drives), and that target's owner
// resumes it. A Waiter lives in the coroutine frame; when the frame is destroyed while
// suspended (abort, a losing select branch, a timeout), its destructor withdraws it under
// the primitive's lock, which also orders it after any wake-up already in progress.
//
// A wait may outlive the target it was armed in: a poll loop's frame is dropped while it
// watches a wait that lives elsewhere (a member, or a local declared before the loop's
// WakeScope). Such a target is told of every wait armed in it and of its end (hold() and
// let_go()), so that it can withdraw those still armed when it goes. A task needs no such
// bookkeeping: the waits armed in it live in its frame, which goes before the task.

#include <coroutine>
#include <cstdint>
#include <utility>

#include "platform/runtime/detail/intrusive_list.hpp"

namespace platform::runtime::detail {

// Writes the message to standard error and aborts: for misuse that cannot be reported
// (waiting outside a task, block_on inside a runtime).
[[noreturn]] void fatal(const char* message) noexcept;

struct WakeNode;
class Waiter;

// Where the wake-ups of waits go: a spawned task (TaskBase) queues the coroutine for its run
// loop; a WakeScope keeps it for the coroutine that drives the scope.
class WakeTarget {
 public:
  // Queues `node` for resumption. Any thread; the caller keeps the node alive, which the
  // primitive's lock guarantees.
  virtual void wake(WakeNode& node) noexcept = 0;
  // Takes back a queued node whose coroutine frame is being destroyed. The owner's thread.
  virtual void unqueue(WakeNode& node) noexcept = 0;
  // From the owner's thread: queues `node` and lets other tasks run before it resumes.
  virtual void yield(WakeNode& node) noexcept = 0;

  // Whether it is told of the waits armed in it: hold() when one is armed (true when it keeps
  // a record of it), then let_go() once that one is withdrawn, resumed or no longer has a
  // coroutine to wake (from the primitive's lock or the waiting task's thread).
  bool held_by_waits() const noexcept { return held_by_waits_; }
  virtual bool hold(Waiter& waiter) noexcept {
    (void)waiter;
    return false;
  }
  virtual void let_go(Waiter& waiter) noexcept { (void)waiter; }

 protected:
  explicit WakeTarget(bool held_by_waits = false) noexcept : held_by_waits_(held_by_waits) {}
  ~WakeTarget() = default;

 private:
  const bool held_by_waits_;
};

// The wake target of the coroutine that runs on this thread right now: its task, or the
// WakeScope whose coroutines are being resumed.
WakeTarget& current_wake_target() noexcept;

// Makes `target` the current wake target until the swap goes (WakeScope drives its
// coroutines under one).
class WakeTargetSwap {
 public:
  explicit WakeTargetSwap(WakeTarget& target) noexcept;
  WakeTargetSwap(const WakeTargetSwap&) = delete;
  WakeTargetSwap& operator=(const WakeTargetSwap&) = delete;
  ~WakeTargetSwap();

 private:
  WakeTarget* previous_;
};

struct WakeNode : ListNode {
  std::coroutine_handle<> handle;
  WakeTarget* target = nullptr;
  bool queued = false;  // in the target's ready list; guarded by the target's lock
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
  // For a wait served at once while the task's budget is spent: arms it as already
  // notified, resuming behind every other ready task. Dropped before it resumes, it
  // withdraws as Notified, like a wait that was woken.
  void serve_after_others(std::coroutine_handle<> handle) noexcept {
    arm(handle);
    notify_after_others();
  }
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
  void mark_consumed() noexcept {
    registered_ = false;
    let_go_target();
  }

 private:
  // Tells wake_.target of this wait if it wants to know (and the one told before that it
  // ended); only a wait with a coroutine to resume counts.
  void hold_target() noexcept;
  void let_go_target() noexcept {
    if (held_ != nullptr) std::exchange(held_, nullptr)->let_go(*this);
  }

  WakeNode wake_;
  WakeTarget* held_ = nullptr;  // the target told of this wait (hold) and not yet of its end
  State state_ = State::Idle;
  bool registered_ = false;
};

// Under the primitive's lock: notifies every waiter of `waiters`, first to last, leaving
// the list empty.
inline void notify_all(IntrusiveList& waiters) noexcept {
  while (ListNode* node = waiters.pop_front()) static_cast<Waiter*>(node)->notify();
}

}  // namespace platform::runtime::detail
