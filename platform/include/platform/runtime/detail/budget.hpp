#pragma once
// A task's cooperative budget. One run of a task may complete only so many awaits without
// suspending (a channel with room or with an item, a semaphore with permits, a descriptor
// that is ready, work done on the task's own thread). Once the budget is spent, an await
// that could complete at once takes what it waited for as before but resumes behind the
// runtime's other ready tasks, so a task that never has to wait still lets them run. The
// budget is full again at the task's next run.

namespace platform::runtime {

// Awaits that may complete at once in one run of a task.
inline constexpr unsigned TASK_BUDGET = 128;

namespace detail {

// Counts `units` awaits that complete without suspending: false once the running task's
// budget is spent (then the await suspends and resumes behind the other ready tasks).
// Always true outside a task's run.
bool take_budget(unsigned units = 1) noexcept;

// Whether the running task has budget left, without counting.
bool has_budget() noexcept;

}  // namespace detail
}  // namespace platform::runtime
