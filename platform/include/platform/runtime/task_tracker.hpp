#pragma once
// Counts tasks so that shut-down can wait for all of them. Copies share one tracker.
//
//   TaskTracker tracker;
//   tracker.spawn(serve(connection));
//   ...
//   tracker.close();           // no more tasks are expected
//   co_await tracker.wait();   // completes once closed and every tracked task is gone
//
// A task counts until its frame is destroyed, whether it finished or was cancelled.

#include <cstddef>
#include <memory>
#include <utility>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task.hpp"

namespace platform::runtime {

namespace detail {
class TrackerState;
}

// Counts as one tracked task while it exists.
class TrackerToken {
 public:
  explicit TrackerToken(std::shared_ptr<detail::TrackerState> state) noexcept;
  TrackerToken(const TrackerToken& other) noexcept;
  TrackerToken(TrackerToken&& other) noexcept = default;
  TrackerToken& operator=(const TrackerToken&) = delete;
  ~TrackerToken();

 private:
  std::shared_ptr<detail::TrackerState> state_;
};

class TaskTracker {
 public:
  TaskTracker();

  template <class T>
  JoinHandle<T> spawn(Task<T> task) const {
    return runtime::spawn(track(std::move(task)));
  }
  template <class T>
  JoinHandle<T> spawn_on(const Handle& runtime, Task<T> task) const {
    return runtime.spawn(track(std::move(task)));
  }
  // The same coroutine, counted for as long as its frame exists.
  template <class T>
  Task<T> track(Task<T> task) const {
    return tracked(std::move(task), token());
  }

  TrackerToken token() const noexcept;
  void close() const noexcept;
  // Opens the tracker again; returns whether it was closed.
  bool reopen() const noexcept;
  bool is_closed() const noexcept;
  std::size_t size() const noexcept;

  // Completes once the tracker is closed and no tracked task is left.
  Task<void> wait() const;

 private:
  template <class T>
  static Task<T> tracked(Task<T> task, TrackerToken) {
    co_return co_await std::move(task);
  }

  std::shared_ptr<detail::TrackerState> state_;
};

}  // namespace platform::runtime
