#include "platform/runtime/task_tracker.hpp"

#include <mutex>

#include "platform/runtime/notify.hpp"

namespace platform::runtime {
namespace detail {

class TrackerState {
 public:
  std::mutex mutex;
  std::size_t tasks = 0;
  bool closed = false;
  Notify done;  // notify_waiters() whenever "closed and empty" may have become true

  bool finished_locked() const noexcept { return closed && tasks == 0; }
};

}  // namespace detail

TrackerToken::TrackerToken(std::shared_ptr<detail::TrackerState> state) noexcept : state_(std::move(state)) {
  std::lock_guard lock(state_->mutex);
  ++state_->tasks;
}

TrackerToken::TrackerToken(const TrackerToken& other) noexcept : TrackerToken(other.state_) {}

TrackerToken::~TrackerToken() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  if (--state_->tasks == 0 && state_->closed) state_->done.notify_waiters();
}

TaskTracker::TaskTracker() : state_(std::make_shared<detail::TrackerState>()) {}

TrackerToken TaskTracker::token() const noexcept { return TrackerToken(state_); }

void TaskTracker::close() const noexcept {
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
  if (state_->tasks == 0) state_->done.notify_waiters();
}

bool TaskTracker::reopen() const noexcept {
  std::lock_guard lock(state_->mutex);
  return std::exchange(state_->closed, false);
}

bool TaskTracker::is_closed() const noexcept {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

std::size_t TaskTracker::size() const noexcept {
  std::lock_guard lock(state_->mutex);
  return state_->tasks;
}

namespace {

Task<void> wait_until_finished(std::shared_ptr<detail::TrackerState> state) {
  for (;;) {
    Notified finished = state->done.notified();  // registered before the check
    {
      std::lock_guard lock(state->mutex);
      if (state->finished_locked()) co_return;
    }
    co_await finished;
  }
}

}  // namespace

Task<void> TaskTracker::wait() const { return wait_until_finished(state_); }

}  // namespace platform::runtime
