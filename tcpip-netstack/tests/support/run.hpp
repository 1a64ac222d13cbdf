#pragma once
// Test bodies as coroutines on a current-thread runtime with virtual time.

#include <chrono>
#include <cstdlib>
#include <utility>

#include "netstack_brastack/stack.hpp"
#include "test_support/runtime.hpp"

namespace netstack_test {

// A body that never gives the runtime back (a task that cycles without waiting) would hang
// the binary; after a generous bound of real time it fails the run instead.
template <class F>
void run_virtual(F body) {
  test_support::Watchdog watchdog(std::chrono::seconds(120));
  test_support::run_on_virtual_clock(std::move(body));
}

inline netstack_brastack::stack::BuiltStack build_stack(netstack_brastack::stack::StackBuilder builder = {}) {
  auto built = std::move(builder.enable_tcp(true).enable_udp(true)).build();
  if (!built) std::abort();
  return std::move(*built);
}

}  // namespace netstack_test
