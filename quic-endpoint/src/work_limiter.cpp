#include "work_limiter.hpp"

#include <algorithm>
#include <limits>

namespace veltra {

namespace work_limiter_detail {

// Cycles between two measured ones.
constexpr std::uint16_t MEASURE_EVERY = 256;

std::uint64_t saturating_u64(double value) {
  if (!(value > 0.0)) return 0;  // also NaN
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

}  // namespace work_limiter_detail

void WorkLimiter::start_cycle(platform::Instant now) noexcept {
  completed_ = 0;
  if (mode_ == Mode::Measure) start_time_ = now;
}

bool WorkLimiter::allow_work(platform::Instant now) const noexcept {
  if (mode_ == Mode::Measure) return now - start_time_.value_or(now) < desired_cycle_time_;
  return completed_ < allowed_;
}

void WorkLimiter::finish_cycle(platform::Instant now) noexcept {
  if (completed_ == 0) return;  // an idle cycle tells nothing and is not counted
  if (mode_ == Mode::Measure) {
    const double elapsed = static_cast<double>((now - start_time_.value_or(now)).count());
    const double per_item = elapsed / static_cast<double>(completed_);
    smoothed_ = allowed_ == 0 ? per_item : (7.0 * smoothed_ + per_item) / 8.0;
    smoothed_ = std::max(smoothed_, 1.0);
    const double fits = static_cast<double>(desired_cycle_time_.count()) / smoothed_;
    allowed_ = std::max<std::uint64_t>(1, work_limiter_detail::saturating_u64(fits));
    start_time_.reset();
  }
  ++cycle_;  // wraps at 65,536
  mode_ = cycle_ % work_limiter_detail::MEASURE_EVERY == 0 ? Mode::Measure : Mode::Estimate;
}

}  // namespace veltra
