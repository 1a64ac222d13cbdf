#pragma once
// Pieces of the waits of Home DNS over TCP, whose sources come and go: a branch left out of
// a wait is one that never completes.

#include <coroutine>
#include <optional>

#include "platform/clock.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/time.hpp"

namespace mesh_vpn::userspace_gateway::home_dns {

// Never ready: the wait it stands in is left out. Destroyed with its branch.
struct NeverReady {
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<>) const noexcept {}
  void await_resume() const noexcept {}
};

// Completes at the deadline, or never without one.
inline platform::runtime::Task<void> sleep_until_if(std::optional<platform::Instant> deadline) {
  if (!deadline) {
    const NeverReady never;
    co_await never;
    co_return;
  }
  auto timer = platform::runtime::sleep_until(*deadline);
  co_await std::move(timer);
}

}  // namespace mesh_vpn::userspace_gateway::home_dns
