#pragma once
// Test bodies as coroutines on a fresh current-thread runtime: on real time, or on the
// virtual clock, which stands still while tasks work and jumps to the next timer as soon as
// every task waits (a test of a 7-day timer finishes at once). Whatever the body left running
// is cancelled when the runtime goes.
//
//   test_support::run_on_virtual_clock([]() -> Task<void> { co_await sleep(24h); });
//   const int answer = test_support::run_current_thread(compute(3));

#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/runtime/runtime.hpp"

namespace test_support {

// Ends the process with a message when it is not destroyed within `bound` of real time: for
// test bodies whose tasks could cycle without ever letting the runtime run the others,
// which would otherwise hang the binary.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds bound)
      : thread_([this, bound] {
          std::unique_lock guard(lock_);
          if (!changed_.wait_for(guard, bound, [this] { return done_; })) {
            std::fputs("test body did not finish: a task never let the runtime run others\n", stderr);
            std::_Exit(1);
          }
        }) {}
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() {
    {
      std::lock_guard guard(lock_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool done_ = false;
  std::thread thread_;
};

// Runs `body` to its end on a new current-thread runtime and gives what it returns. `body`
// is a task, or a callable that makes one (called once the runtime exists).
template <class Body>
decltype(auto) run_current_thread(Body&& body, platform::runtime::CurrentThreadOptions options = {}) {
  auto runtime = platform::runtime::Runtime::current_thread(std::move(options));
  if constexpr (std::invocable<Body&>) {
    return runtime.block_on(std::invoke(body));
  } else {
    return runtime.block_on(std::forward<Body>(body));
  }
}

// The same on the virtual clock.
template <class Body>
decltype(auto) run_on_virtual_clock(Body&& body) {
  return run_current_thread(std::forward<Body>(body), {.virtual_time = true});
}

}  // namespace test_support
