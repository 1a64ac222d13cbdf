/*
 * Lets many waiters share one timer. Waiters are kept ordered by deadline and id, and one of them,
 * the leader, sleeps until the earliest deadline while the others wait for a wake-up. When that
 * deadline passes or the leader unregisters, all waiters are woken. Leadership is handed out only
 * at registration, so woken callers have to drop their waiter and register again before a new
 * leader exists. The mutex guards the set, the leader and the id counter, and notifications are
 * sent after it is released.
 */
#include "korvane_client_lib/pacing_deadline/scheduler.hpp"

#include <limits>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/time.hpp"

namespace korvane_client_lib::pacing_deadline {

namespace runtime = platform::runtime;

std::string_view to_string(PacingDeadlineError error) {
  switch (error) {
    case PacingDeadlineError::Unavailable:
      return "pacing deadline state is unavailable";
    case PacingDeadlineError::Capacity:
      return "pacing deadline capacity is exhausted";
    case PacingDeadlineError::CounterExhausted:
      return "pacing deadline counter is exhausted";
  }
  return "pacing deadline state is unavailable";
}

PacingDeadlineScheduler::Waiter::~Waiter() {
  if (scheduler_) scheduler_->unregister(*this);
}

std::expected<PacingDeadlineScheduler::Waiter, PacingDeadlineError> PacingDeadlineScheduler::register_waiter(
    platform::Instant deadline) {
  bool wake_leader = false;
  std::uint64_t id = 0;
  // Taken before the waiter becomes visible, so a wake-up sent between registration and the call
  // to wait is not lost.
  runtime::Notified woken = wake_waiters_.notified();
  {
    std::lock_guard lock(mutex_);
    if (waiters_.size() >= MAX_WAITERS) return std::unexpected(PacingDeadlineError::Capacity);
    // Read before the new entry goes in; afterwards the set's first deadline could be the new one
    // itself.
    const std::optional<platform::Instant> earliest =
        waiters_.empty() ? std::nullopt : std::optional(waiters_.begin()->first);
    if (next_id_ == std::numeric_limits<std::uint64_t>::max()) {
      return std::unexpected(PacingDeadlineError::CounterExhausted);
    }
    id = next_id_++;
    waiters_.emplace(deadline, id);
    if (!leader_) {
      leader_ = id;
    } else if (!earliest || deadline < *earliest) {
      wake_leader = true;
    }
  }
  if (wake_leader) wake_leader_.notify_waiters();
  return Waiter(shared_from_this(), deadline, id, std::move(woken));
}

void PacingDeadlineScheduler::unregister(const Waiter& waiter) {
  bool was_leader = false;
  {
    std::lock_guard lock(mutex_);
    // The id makes the key unique, so another waiter with the same deadline stays.
    waiters_.erase({waiter.deadline_, waiter.id_});
    if (leader_ == waiter.id_) {
      leader_.reset();
      was_leader = true;
    }
  }
  // Without this the remaining waiters would have no one sleeping for their deadlines.
  if (was_leader) wake_waiters_.notify_waiters();
}

std::size_t PacingDeadlineScheduler::waiter_count() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

bool PacingDeadlineScheduler::leads(const Waiter& waiter) const {
  std::lock_guard lock(mutex_);
  return leader_ == waiter.id_;
}

// Success only means that something changed: the caller must check its own deadline and policy
// again.
runtime::Task<std::expected<void, PacingDeadlineError>> PacingDeadlineScheduler::wait(
    Waiter& waiter, runtime::Task<void>& policy_changed) {
  if (!leads(waiter)) {
    co_await runtime::select_in_order(policy_changed, waiter.woken_);
    co_return std::expected<void, PacingDeadlineError>();
  }
  for (;;) {
    // Registered before the earliest deadline is read, so a newer, earlier one that
    // arrives in between still wakes this leader.
    runtime::Notified earlier_deadline = wake_leader_.notified();
    platform::Instant earliest;
    {
      std::lock_guard lock(mutex_);
      earliest = waiters_.empty() ? waiter.deadline_ : waiters_.begin()->first;
    }
    // The index follows the argument order: 2 is an earlier deadline, which restarts the loop with
    // a fresh minimum, and 3 is the timer. A policy change (0) or a wake-up (1) goes straight to
    // the return.
    auto woke = co_await runtime::select_in_order(policy_changed, waiter.woken_, std::move(earlier_deadline),
                                                  runtime::sleep_until(earliest));
    if (woke.index() == 2) continue;
    if (woke.index() == 3) {
      wake_waiters_.notify_waiters();
      // The deadline may be that of a waiter woken before and not yet run, still
      // registered: let the woken run (and unregister) before this one asks again, or it
      // would find that deadline passed again without ever yielding.
      co_await runtime::yield_now();
    }
    co_return std::expected<void, PacingDeadlineError>();
  }
}

}  // namespace korvane_client_lib::pacing_deadline
