#pragma once
// Time behind one injectable interface: monotonic instants for timers and ages, wall-clock
// time for what is stored or sent. Production code uses the system clock; tests use a
// manual clock, or the runtime's virtual clock on which every timer runs.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace platform {

using Duration = std::chrono::nanoseconds;
using Instant = std::chrono::steady_clock::time_point;
using SystemTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  virtual SystemTime system_now() const = 0;
};

class SystemClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  SystemTime system_now() const override { return std::chrono::system_clock::now(); }
};

// The process's real clock.
const Clock& system_clock();

// A clock that moves only when told to; both readings advance together. Safe to read
// from any thread.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(SystemTime start_wall = SystemTime(std::chrono::hours(24 * 365 * 56)))
      : monotonic_(0), wall_(start_wall.time_since_epoch().count()) {}

  Instant now() const override { return Instant(Duration(monotonic_.load(std::memory_order_acquire))); }
  SystemTime system_now() const override {
    return SystemTime(SystemTime::duration(wall_.load(std::memory_order_acquire)));
  }

  void advance(Duration step) {
    monotonic_.fetch_add(step.count(), std::memory_order_acq_rel);
    wall_.fetch_add(std::chrono::duration_cast<SystemTime::duration>(step).count(), std::memory_order_acq_rel);
  }
  // Moves only the wall clock, as a user or NTP changing the time would.
  void set_system_time(SystemTime time) { wall_.store(time.time_since_epoch().count(), std::memory_order_release); }

 private:
  std::atomic<Duration::rep> monotonic_;
  std::atomic<SystemTime::duration::rep> wall_;
};

}  // namespace platform
