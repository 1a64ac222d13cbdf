#pragma once
// Waiting for what other tasks or threads bring about, for the tests on real sockets and
// real time: the bound is generous, so a loaded machine slows a test down but never fails
// it, while a fault still ends it instead of hanging.

#include <chrono>
#include <functional>

#include "platform/clock.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/time.hpp"

namespace relay_lib::transport::test_waits {

inline constexpr platform::Duration EVENT_LIMIT = std::chrono::seconds(30);

// Looks at `condition` every millisecond of the runtime's clock until it holds; false when
// `limit` passes first. For conditions that no notification announces.
inline platform::runtime::Task<bool> eventually(std::function<bool()> condition,
                                                platform::Duration limit = EVENT_LIMIT) {
  const platform::Instant deadline = platform::runtime::now() + limit;
  while (!condition()) {
    if (platform::runtime::now() >= deadline) co_return false;
    co_await platform::runtime::sleep(std::chrono::milliseconds(1));
  }
  co_return true;
}

}  // namespace relay_lib::transport::test_waits
