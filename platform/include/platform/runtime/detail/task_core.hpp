#pragma once
// A spawned task: the root coroutine frame, its ready list and its scheduling state.
//
// Scheduling states, all changed under the task's lock:
//   Idle       no wake-up pending, nobody runs it
//   Scheduled  a run is posted to the runtime
//   Running    one thread is in run(), resuming ready coroutines one by one
//   Done       the frame is gone; wake-ups and aborts are ignored
// Only run() resumes the task's coroutines, so they never run on two threads at once, and
// an abort takes effect between two resumptions, by destroying the suspended frame.

#include <coroutine>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/runtime/detail/join_state.hpp"
#include "platform/runtime/task.hpp"

namespace platform::runtime::detail {

class RuntimeCore;

class TaskBase : public JoinStateBase, public WakeTarget {
 public:
  // Queues `node` (a coroutine of this task) for resumption. Any thread; the caller keeps
  // the node alive, which the primitive's lock guarantees.
  void wake(WakeNode& node) noexcept final;
  // Takes back a queued node whose coroutine frame is being destroyed. The task's thread.
  void unqueue(WakeNode& node) noexcept final;
  // From the task's own thread: queues `node` and lets other tasks run before it resumes.
  void yield(WakeNode& node) noexcept final;
  void request_abort() noexcept final;

  // The runtime's entry point for a posted run.
  void run() noexcept;
  // Destroys the frame of a task that will never run again (runtime shut-down).
  void cancel_at_shutdown() noexcept;

  struct RegistryHook : ListNode {
    TaskBase* task = nullptr;
  };
  RegistryHook registry_hook;  // the runtime's list of live tasks

 protected:
  explicit TaskBase(std::shared_ptr<RuntimeCore> runtime) noexcept;
  ~TaskBase() override;

  // Registers with the runtime and schedules the first resumption of `root`.
  void start(std::coroutine_handle<> root) noexcept;

  // The root returned or threw: take the outcome, destroy the frame, publish.
  virtual void on_root_done() noexcept = 0;
  // Destroy the suspended (or never started) frame, publish Cancelled.
  virtual void on_cancelled() noexcept = 0;

 private:
  enum class State : unsigned char { Idle, Scheduled, Running, Done };

  void finish(bool cancelled) noexcept;
  // Called with the lock held when a post is needed; returns the runtime to post to.
  std::shared_ptr<RuntimeCore> claim_post_locked() noexcept;

  std::mutex schedule_mutex_;
  State state_ = State::Idle;
  bool abort_requested_ = false;
  bool yield_requested_ = false;
  IntrusiveList ready_;
  WakeNode start_node_;
  std::coroutine_handle<> root_;
  std::shared_ptr<RuntimeCore> runtime_;  // released when Done
};

template <class T>
class TaskCore final : public TaskBase {
 public:
  TaskCore(std::shared_ptr<RuntimeCore> runtime, Task<T> task) noexcept
      : TaskBase(std::move(runtime)), task_(std::move(task)) {}

  void launch() noexcept { start(task_.handle()); }
  JoinSlot<T>& slot() noexcept { return slot_; }

 private:
  void on_root_done() noexcept override {
    JoinResult<T> outcome = take_outcome();
    task_.reset();
    finish_with([&] { slot_.put(std::move(outcome)); });
  }

  void on_cancelled() noexcept override {
    task_.reset();
    finish_with([&] { slot_.put(std::unexpected(JoinError::cancelled())); });
  }

  JoinResult<T> take_outcome() noexcept {
    auto& promise = task_.handle().promise();
    if (promise.has_exception()) return std::unexpected(panic_from(promise.take_exception()));
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return JoinResult<T>(promise.take_result());
    }
  }

  Task<T> task_;
  JoinSlot<T> slot_;
};

}  // namespace platform::runtime::detail
