#pragma once
// Counters of a runtime's inner workings, for tests that check how it sleeps.

#include <cstdint>

namespace platform::runtime::detail {

class RuntimeCore;

// Multi-thread: how often a worker woke because a timer's deadline came.
std::uint64_t runtime_timer_wakeups(const RuntimeCore& core) noexcept;

}  // namespace platform::runtime::detail
