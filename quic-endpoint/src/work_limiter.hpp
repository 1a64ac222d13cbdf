#pragma once
// Bounds a loop of small work items (the endpoint's receive loop) in time without reading
// the clock for every item: one cycle in 256 is measured, and the others allow as many
// items as fit in the desired cycle time at the measured cost per item.
//
//   limiter.start_cycle(now());
//   while (limiter.allow_work(now())) { ...one item...; limiter.record_work(1); }
//   limiter.finish_cycle(now());

#include <cstdint>
#include <optional>

#include "platform/clock.hpp"

namespace veltra {

class WorkLimiter {
 public:
  enum class Mode : std::uint8_t { Measure, Estimate };

  // The endpoint's receive loop gives up the thread after this long.
  static constexpr platform::Duration RECEIVE_CYCLE = std::chrono::microseconds(50);

  explicit WorkLimiter(platform::Duration desired_cycle_time) noexcept : desired_cycle_time_(desired_cycle_time) {}

  void start_cycle(platform::Instant now) noexcept;
  void record_work(std::uint64_t work) noexcept { completed_ += work; }
  bool allow_work(platform::Instant now) const noexcept;
  void finish_cycle(platform::Instant now) noexcept;

  Mode mode() const noexcept { return mode_; }
  std::uint16_t cycle() const noexcept { return cycle_; }
  std::uint64_t allowed() const noexcept { return allowed_; }
  double smoothed_time_per_work_item_nanos() const noexcept { return smoothed_; }

 private:
  Mode mode_ = Mode::Measure;
  std::uint16_t cycle_ = 0;
  std::optional<platform::Instant> start_time_;
  std::uint64_t completed_ = 0;
  std::uint64_t allowed_ = 0;
  platform::Duration desired_cycle_time_;
  double smoothed_ = 0.0;  // nanoseconds per work item
};

}  // namespace veltra
