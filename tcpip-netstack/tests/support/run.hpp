#pragma once
// Test bodies as coroutines on a current-thread runtime with virtual time.

#include "netstack_brastack/stack.hpp"
#include "platform/runtime/runtime.hpp"

namespace netstack_test {

template <class F>
void run_virtual(F body) {
  auto runtime = platform::runtime::Runtime::current_thread({.virtual_time = true});
  runtime.block_on(body());
}

inline netstack_brastack::stack::BuiltStack build_stack(netstack_brastack::stack::StackBuilder builder = {}) {
  auto built = std::move(builder.enable_tcp(true).enable_udp(true)).build();
  if (!built) std::abort();
  return std::move(*built);
}

}  // namespace netstack_test
