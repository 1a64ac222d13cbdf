#pragma once
// An operation that a cancelled token always beats: at every wake-up the token is looked at
// first, so an operation that became ready together with the cancellation is dropped
// unfinished instead of completing (a plain select lets whichever is resumed first win).

#include <optional>
#include <utility>

#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/wake_scope.hpp"

namespace mesh_vpn::userspace_gateway {

// The operation's result, or nothing when the token fired first.
template <class T>
platform::runtime::Task<std::optional<T>> unless_cancelled(platform::runtime::CancellationToken token,
                                                           platform::runtime::Task<T> operation) {
  namespace rt = platform::runtime;
  rt::WakeScope events;
  std::optional<rt::GatedTask<T>> gated;
  gated.emplace(std::move(operation));
  std::optional<rt::WakeScope::Woken> gated_woken;
  gated_woken.emplace(gated->woken());
  auto cancelled = token.cancelled();
  std::optional<T> outcome;
  for (;;) {
    if (token.is_cancelled()) break;
    if (gated->pending() && gated->poll()) {
      outcome.emplace(gated->take());
      break;
    }
    const bool cancel_ready = events.watch(cancelled);
    const bool operation_ready = events.watch(*gated_woken);
    if (!cancel_ready && !operation_ready) {
      auto woke = events.woken();
      co_await woke;
    }
    cancelled.abandon_wait();
    gated_woken->abandon_wait();
  }
  gated_woken.reset();
  gated.reset();
  co_return outcome;
}

}  // namespace mesh_vpn::userspace_gateway
