#pragma once
// Waiting on several things and deciding what to do in an order of one's own, the way a
// poll loop does.
//
// WakeScope: waits armed in it do not resume their coroutines when they are woken; they
// wake the one coroutine that drives the scope, which then looks at what is ready and
// resumes only what it chooses. GatedTask<T> is a task run in a scope of its own: it makes
// progress only inside poll(), so its owner can check other things first at every wake-up
// and drop it unpolled.
//
//   GatedTask<Reply> operation(read_reply());
//   WakeScope events;
//   auto cancelled = token.cancelled();
//   auto operation_woken = operation.woken();
//   for (;;) {
//     if (token.is_cancelled()) co_return Cancelled{};         // first at every wake-up,
//     if (operation.pending() && operation.poll()) co_return operation.take();  // then this
//     const bool cancel_ready = events.watch(cancelled);        // arm every wait,
//     const bool operation_ready = events.watch(operation_woken);  // then suspend
//     if (!cancel_ready && !operation_ready) {
//       auto woke = events.woken();
//       co_await woke;
//     }
//     cancelled.abandon_wait();
//     operation_woken.abandon_wait();
//   }
//
// A watched wait is armed in place, with no coroutine of its own: it must offer
// abandon_wait(), which withdraws it and leaves it ready to be watched or awaited again.
// Wake-ups may come from any thread; the scope's coroutines are resumed only by poll() or
// resume_woken(), on the driving task's thread.

#include <array>
#include <coroutine>
#include <cstddef>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/runtime/detail/waiter.hpp"
#include "platform/runtime/task.hpp"

namespace platform::runtime {

class WakeScope final : public detail::WakeTarget {
 public:
  // Completes once a wait armed in the scope has been woken, at once when one has been since
  // its wake-up was last taken. It withdraws itself when dropped.
  class [[nodiscard]] Woken {
   public:
    explicit Woken(WakeScope& scope) noexcept : scope_(&scope) {}
    Woken(Woken&& other) noexcept : scope_(std::exchange(other.scope_, nullptr)) {}
    Woken& operator=(Woken&&) = delete;
    ~Woken() { abandon_wait(); }

    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> handle) noexcept;
    void await_resume() noexcept;
    void abandon_wait() noexcept;

   private:
    WakeScope* scope_;
  };

  WakeScope() noexcept : WakeTarget(true) {}
  WakeScope(const WakeScope&) = delete;
  WakeScope& operator=(const WakeScope&) = delete;
  // Withdraws (abandon_wait) every watched wait still armed in it: such a wait may outlive the
  // scope (a member watched by a poll loop whose frame was dropped, or a local declared before
  // the scope), and must not reach it once it is gone.
  ~WakeScope();

  Woken woken() noexcept { return Woken(*this); }

  // Arms `awaiter` in this scope without a coroutine to resume: its wake-up only wakes the
  // scope. True when it is ready already (then nothing is armed). At most MAX_WATCHED waits
  // are watched at once.
  template <class Awaiter>
  bool watch(Awaiter& awaiter) noexcept {
    static_assert(requires { awaiter.abandon_wait(); }, "a watched wait must offer abandon_wait()");
    if (awaiter.await_ready()) return true;
    detail::WakeTargetSwap swap(*this);
    watching_ = {nullptr, &awaiter, [](void* watched) noexcept { static_cast<Awaiter*>(watched)->abandon_wait(); }};
    using Suspended = decltype(awaiter.await_suspend(std::noop_coroutine()));
    bool ready = false;
    if constexpr (std::is_void_v<Suspended>) {
      awaiter.await_suspend(std::noop_coroutine());
    } else {
      static_assert(std::is_same_v<Suspended, bool>, "a watched wait must suspend with void or bool");
      ready = !awaiter.await_suspend(std::noop_coroutine());
    }
    watching_ = {};
    return ready;
  }

  // Whether a wait armed in the scope was woken and not yet resumed or withdrawn.
  bool has_wakeups() const noexcept;

  // Resumes, on this thread, the coroutines whose waits were woken before the call; their
  // new waits are armed in this scope. Wake-ups that come meanwhile wait for the next call.
  void resume_woken() noexcept;

  void wake(detail::WakeNode& node) noexcept override;
  void unqueue(detail::WakeNode& node) noexcept override;
  void yield(detail::WakeNode& node) noexcept override;
  bool hold(detail::Waiter& waiter) noexcept override;
  void let_go(detail::Waiter& waiter) noexcept override;

  static constexpr std::size_t MAX_WATCHED = 8;

 private:
  // A watched wait still armed here, and how to withdraw it.
  struct Watched {
    detail::Waiter* waiter = nullptr;
    void* awaiter = nullptr;
    void (*abandon)(void*) noexcept = nullptr;
  };

  mutable std::mutex mutex_;
  // Under mutex_. Fixed in size: a poll loop's pass allocates nothing.
  std::array<Watched, MAX_WATCHED> watched_{};
  std::size_t watched_count_ = 0;
  Watched watching_;  // the awaiter watch() is arming, on the owner's thread
  detail::IntrusiveList ready_;
  // A coroutine of the scope gave way: its owner lets other tasks run before the next poll.
  bool yielded_ = false;
  detail::Waiter owner_;  // the one wait of the driving coroutine
};

// A task that runs only when its owner polls it. Its own waits are armed in its scope, so a
// wake-up marks it pending and wakes whoever watches woken(), without running it. Destroying
// it drops the task wherever it stopped.
template <class T>
class GatedTask {
 public:
  explicit GatedTask(Task<T> task) noexcept : task_(std::move(task)) {}
  GatedTask(const GatedTask&) = delete;
  GatedTask& operator=(const GatedTask&) = delete;

  // Not started yet, or woken since it was last polled.
  bool pending() const noexcept { return !started_ || scope_.has_wakeups(); }
  bool finished() const noexcept { return task_.handle().done(); }

  // Starts the task, or resumes what woke in it, on this thread; true once it has finished.
  bool poll() noexcept {
    if (finished()) return true;
    if (!started_) {
      started_ = true;
      detail::WakeTargetSwap swap(scope_);
      task_.handle().resume();
    } else {
      scope_.resume_woken();
    }
    return finished();
  }

  // The result, once finished (rethrows what the task threw).
  T take() { return task_.handle().promise().take_result(); }

  WakeScope::Woken woken() noexcept { return scope_.woken(); }

 private:
  WakeScope scope_;  // declared first: the task's waits withdraw from it when it goes
  Task<T> task_;
  bool started_ = false;
};

// One wait of a poll loop that checks its events in an order of its own: the wait runs as a
// gated task, so a wake-up only marks it ready, and the loop decides whether to run it now or
// to take an earlier event first. An unpolled wait that is dropped has taken nothing (a
// channel receive leaves its item queued, a join leaves the task's outcome in its handle).
template <class T>
class GatedWait {
 public:
  GatedWait() = default;
  GatedWait(const GatedWait&) = delete;
  GatedWait& operator=(const GatedWait&) = delete;
  ~GatedWait() { reset(); }

  bool active() const { return task_.has_value(); }

  // Replaces whatever waited before.
  void start(Task<T> task) {
    reset();
    task_.emplace(std::move(task));
    woken_.emplace(task_->woken());
  }

  // Runs the wait when it was woken (or never ran); true once it has finished.
  bool poll() { return task_ && task_->pending() && task_->poll(); }

  // The result of a finished wait, which ends it.
  T take() {
    T result = task_->take();
    reset();
    return result;
  }

  // Arms the wait's wake-up in `scope`; true when it is ready already.
  bool watch(WakeScope& scope) { return woken_ && scope.watch(*woken_); }
  void abandon_wait() {
    if (woken_) woken_->abandon_wait();
  }

  void reset() {
    woken_.reset();
    task_.reset();
  }

 private:
  std::optional<GatedTask<T>> task_;
  std::optional<WakeScope::Woken> woken_;
};

}  // namespace platform::runtime
