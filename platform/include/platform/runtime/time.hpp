#pragma once
// Timers on the current runtime's clock (virtual in virtual-time tests).
//
//   co_await sleep(std::chrono::seconds(5));
//   auto reply = co_await timeout(std::chrono::seconds(10), read_reply());
//   if (!reply) ...;  // Elapsed
//   Interval ticks = interval(std::chrono::seconds(1));
//   for (;;) { co_await ticks.tick(); ... }

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <string_view>
#include <utility>

#include "platform/clock.hpp"
#include "platform/runtime/detail/waiter.hpp"
#include "platform/runtime/select.hpp"

namespace platform::runtime {

namespace detail {
class RuntimeCore;

struct TimerEntry : Waiter {
  static constexpr std::size_t NOT_IN_HEAP = std::numeric_limits<std::size_t>::max();
  Instant deadline{};
  std::uint64_t sequence = 0;  // equal deadlines fire in the order they were set
  std::size_t heap_index = NOT_IN_HEAP;
};

// now() + duration on the current runtime's clock, saturating instead of overflowing.
Instant deadline_after(Duration duration) noexcept;
}  // namespace detail

// Completes once the runtime's clock reaches the deadline. Movable until awaited.
class [[nodiscard]] Sleep {
 public:
  explicit Sleep(Instant deadline) noexcept;
  Sleep(Sleep&& other) noexcept;
  Sleep& operator=(Sleep&&) = delete;
  ~Sleep();

  Instant deadline() const noexcept { return entry_.deadline; }

  bool await_ready() const noexcept;
  bool await_suspend(std::coroutine_handle<> handle) noexcept;
  void await_resume() noexcept { entry_.mark_consumed(); }
  // Stops waiting without forgetting the deadline (for select on an lvalue).
  void abandon_wait() noexcept;

 private:
  detail::RuntimeCore* runtime_;
  detail::TimerEntry entry_;
};

Sleep sleep_until(Instant deadline) noexcept;
Sleep sleep(Duration duration) noexcept;

// The result of timeout() when the deadline came first.
struct Elapsed {};
std::string_view to_string(Elapsed);  // "deadline has elapsed"

namespace detail {
template <class Result, class Selected>
Task<std::expected<Result, Elapsed>> unless_elapsed(Task<Selected> selected) {
  auto outcome = co_await std::move(selected);
  if (outcome.index() == 1) co_return std::unexpected(Elapsed{});
  if constexpr (std::is_void_v<Result>) {
    co_return std::expected<void, Elapsed>();
  } else {
    co_return std::move(std::get<0>(outcome));
  }
}
}  // namespace detail

// Runs `awaitable` until it completes or the deadline passes, whichever is first; on the
// deadline the awaitable is dropped (its frame destroyed). The awaitable is checked first,
// so one that is ready at once never times out. An rvalue is moved in at the call, so the
// returned task may be kept and awaited later; an lvalue is used in place, as by select.
template <class Awaitable>
auto timeout_at(Instant deadline, Awaitable&& awaitable)
    -> Task<std::expected<await_result_t<Awaitable>, Elapsed>> {
  return detail::unless_elapsed<await_result_t<Awaitable>>(
      select_in_order(std::forward<Awaitable>(awaitable), sleep_until(deadline)));
}

template <class Awaitable>
auto timeout(Duration duration, Awaitable&& awaitable)
    -> Task<std::expected<await_result_t<Awaitable>, Elapsed>> {
  return timeout_at(detail::deadline_after(duration), std::forward<Awaitable>(awaitable));
}

// Ticks every `period`, the first tick at once. When the owner was busy through several
// ticks, one late tick is delivered at once and the rest are skipped: the tick after it
// is the next point of the original schedule that lies in the future.
class Interval {
 public:
  Interval(Instant start, Duration period) noexcept;

  // Completes at the next tick and yields the instant it was scheduled for.
  Task<Instant> tick();
  // Restarts the schedule one period from now.
  void reset() noexcept;
  Duration period() const noexcept { return period_; }

 private:
  Instant next_;
  Duration period_;
};

Interval interval(Duration period) noexcept;
Interval interval_at(Instant start, Duration period) noexcept;

}  // namespace platform::runtime
