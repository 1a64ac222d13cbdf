#include "platform/runtime/time.hpp"

#include "platform/runtime/runtime.hpp"
#include "runtime_core.hpp"

namespace platform::runtime {
namespace {

detail::RuntimeCore& runtime_here() noexcept {
  detail::RuntimeCore* core = detail::this_thread_runtime();
  if (core == nullptr) detail::fatal("a timer was created outside a runtime");
  return *core;
}

}  // namespace

Sleep::Sleep(Instant deadline) noexcept : runtime_(&runtime_here()) { entry_.deadline = deadline; }

Sleep::Sleep(Sleep&& other) noexcept : runtime_(other.runtime_), entry_(std::move(other.entry_)) {}

Sleep::~Sleep() { abandon_wait(); }

void Sleep::abandon_wait() noexcept {
  if (entry_.registered()) runtime_->remove_timer(entry_);
}

bool Sleep::await_ready() const noexcept { return runtime_->clock().now() >= entry_.deadline; }

bool Sleep::await_suspend(std::coroutine_handle<> handle) noexcept { return runtime_->add_timer(entry_, handle); }

Sleep sleep_until(Instant deadline) noexcept { return Sleep(deadline); }

Sleep sleep(Duration duration) noexcept { return Sleep(detail::deadline_after(duration)); }

std::string_view to_string(Elapsed) { return "deadline has elapsed"; }

Instant detail::deadline_after(Duration duration) noexcept {
  const Instant now = runtime_here().clock().now();
  if (duration <= Duration::zero()) return now;
  if (duration > Instant::max() - now) return Instant::max();
  return now + duration;
}

Interval::Interval(Instant start, Duration period) noexcept : next_(start), period_(period) {
  if (period <= Duration::zero()) detail::fatal("an interval needs a positive period");
}

Task<Instant> Interval::tick() {
  const Instant scheduled = next_;
  co_await sleep_until(scheduled);
  // Skip the ticks that passed while the owner was busy.
  const Instant now = runtime::now();
  const auto missed = (now - scheduled) / period_;
  next_ = scheduled + period_ * (missed + 1);
  co_return scheduled;
}

void Interval::reset() noexcept { next_ = detail::deadline_after(period_); }

Interval interval(Duration period) noexcept { return Interval(runtime::now(), period); }

Interval interval_at(Instant start, Duration period) noexcept { return Interval(start, period); }

}  // namespace platform::runtime
