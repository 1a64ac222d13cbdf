#pragma once
// One wait of a poll loop that checks its events in an order of its own: the wait runs as a
// gated task, so a wake-up only marks it ready, and the loop decides whether to run it now or
// to take an earlier event first. An unpolled wait that is dropped has taken nothing (a
// channel receive leaves its item queued, a join leaves the task's outcome in its handle).

#include <optional>
#include <utility>

#include "platform/runtime/task.hpp"
#include "platform/runtime/wake_scope.hpp"

namespace mesh_vpn::service::home {

template <class T>
class GatedWait {
 public:
  GatedWait() = default;
  GatedWait(const GatedWait&) = delete;
  GatedWait& operator=(const GatedWait&) = delete;
  ~GatedWait() { reset(); }

  bool active() const { return task_.has_value(); }

  // Replaces whatever waited before.
  void start(platform::runtime::Task<T> task) {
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
  bool watch(platform::runtime::WakeScope& scope) { return woken_ && scope.watch(*woken_); }
  void abandon_wait() {
    if (woken_) woken_->abandon_wait();
  }

  void reset() {
    woken_.reset();
    task_.reset();
  }

 private:
  std::optional<platform::runtime::GatedTask<T>> task_;
  std::optional<platform::runtime::WakeScope::Woken> woken_;
};

}  // namespace mesh_vpn::service::home
