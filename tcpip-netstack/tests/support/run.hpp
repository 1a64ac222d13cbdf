#pragma once
// Test bodies as coroutines on a current-thread runtime with virtual time.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "netstack_brastack/stack.hpp"
#include "platform/runtime/runtime.hpp"

namespace netstack_test {

// A body that never gives the runtime back (a task that cycles without waiting) would hang
// the binary; after a generous bound of real time it fails the run instead.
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

template <class F>
void run_virtual(F body) {
  Watchdog watchdog(std::chrono::seconds(120));
  auto runtime = platform::runtime::Runtime::current_thread({.virtual_time = true});
  runtime.block_on(body());
}

inline netstack_brastack::stack::BuiltStack build_stack(netstack_brastack::stack::StackBuilder builder = {}) {
  auto built = std::move(builder.enable_tcp(true).enable_udp(true)).build();
  if (!built) std::abort();
  return std::move(*built);
}

}  // namespace netstack_test
