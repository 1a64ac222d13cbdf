#pragma once
// An operation that a cancelled token always beats: at every wake-up the token is looked at
// first, so an operation that became ready together with the cancellation is dropped
// unfinished instead of completing (a plain select lets whichever is resumed first win).

#include <optional>
#include <utility>

#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/wake_scope.hpp"

namespace platform::runtime {

// The operation's result, or nothing when the token fired first.
template <class T>
Task<std::optional<T>> unless_cancelled(CancellationToken token, Task<T> operation) {
  WakeScope events;
  GatedWait<T> gated;
  gated.start(std::move(operation));
  auto cancelled = token.cancelled();
  std::optional<T> outcome;
  for (;;) {
    if (token.is_cancelled()) break;
    if (gated.poll()) {
      outcome.emplace(gated.take());
      break;
    }
    const bool cancel_ready = events.watch(cancelled);
    const bool operation_ready = gated.watch(events);
    if (!cancel_ready && !operation_ready) {
      auto woke = events.woken();
      co_await woke;
    }
    cancelled.abandon_wait();
    gated.abandon_wait();
  }
  gated.reset();
  co_return outcome;
}

}  // namespace platform::runtime
