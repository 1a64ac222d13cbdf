#pragma once
// Helpers shared by the runtime tests.

#include <atomic>
#include <chrono>
#include <utility>

#include "platform/runtime/runtime.hpp"

namespace platform::runtime::testing {

using namespace std::chrono_literals;

// Counts live RAII guards, so a test can see that a dropped frame ran its destructors.
struct GuardCounter {
  std::atomic<int> alive{0};
  std::atomic<int> created{0};
};

class Guard {
 public:
  explicit Guard(GuardCounter& counter) noexcept : counter_(&counter) {
    counter_->alive.fetch_add(1);
    counter_->created.fetch_add(1);
  }
  Guard(Guard&& other) noexcept : counter_(std::exchange(other.counter_, nullptr)) {}
  Guard& operator=(Guard&&) = delete;
  ~Guard() {
    if (counter_ != nullptr) counter_->alive.fetch_sub(1);
  }

 private:
  GuardCounter* counter_;
};

// Virtual time starts at this instant on every virtual-time runtime.
inline Instant virtual_start() { return Instant{}; }

inline Runtime virtual_runtime() { return Runtime::current_thread({.virtual_time = true}); }

}  // namespace platform::runtime::testing
