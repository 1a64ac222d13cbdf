#pragma once
// Running a Home operation only while its authorization stays live. Included by
// authorization.hpp; include that one.
//
// Both waits drive the operation as a gated task: it runs only when the wait polls it, and at
// every wake-up the wait checks, in a fixed order, what ends it before it lets the operation
// go on. So an operation whose result comes at the same wake-up as a cancellation, a retired
// endpoint or the deadline is dropped with that result unread, and at and after the deadline
// the operation is not run at all. Whenever the wait returns for another reason than the
// operation finishing, the operation is destroyed before the wait returns.

#include <algorithm>
#include <optional>

#include "home_authorization/authorization.hpp"
#include "platform/runtime/time.hpp"
#include "platform/runtime/wake_scope.hpp"

namespace mesh_vpn::home_authorization {

// A guarded send's step never waits longer than this.
inline constexpr platform::Duration SEND_STEP_LIMIT = std::chrono::seconds(30);

namespace live_wait_detail {

// Whether an enabled notification has come; it stays registered either way.
inline bool notified_now(platform::runtime::Notified& changed) {
  changed.abandon_wait();
  return changed.await_ready();
}

inline VpnError readmission_required() { return VpnError::home_readmission_required(); }

}  // namespace live_wait_detail

// Passes: each registers for change notifications, checks the state and takes the deadline
// (the expiry, or the received endpoint's expiry when earlier), then checks at every wake-up,
// in this order: the cancellation; the retirement of the received endpoint; a change (next
// pass); the deadline, reached: it ends the wait unless the authorization was extended
// meanwhile (next pass), else the operation, polled when it was woken and its result returned
// when it finished. The timer at the deadline only wakes the wait.
template <class T>
platform::runtime::Task<VpnResult<T>> wait_live_on(HomeAuthorizationHandle handle,
                                                   platform::runtime::Task<VpnResult<T>> operation) {
  namespace rt = platform::runtime;
  using live_wait_detail::readmission_required;
  const HomeAuthorization& record = handle.record();
  const ReceivedAuthorization* const received = handle.received();
  // Declared in this order so that each wait goes before the scope it is armed in.
  rt::WakeScope events;
  std::optional<rt::GatedTask<VpnResult<T>>> gated;
  gated.emplace(std::move(operation));
  std::optional<rt::GatedTask<void>> retirement;
  if (received != nullptr) retirement.emplace(received->bound.retired());
  std::optional<rt::WakeScope::Woken> gated_woken;
  gated_woken.emplace(gated->woken());
  std::optional<rt::WakeScope::Woken> retirement_woken;
  if (retirement) retirement_woken.emplace(retirement->woken());

  std::optional<VpnResult<T>> outcome;
  while (!outcome) {
    // Registered before the state is read, so no change is missed.
    rt::Notified changed = record.changed().notified();
    changed.enable();
    auto pass_deadline = record.pass_deadline(received);
    if (!pass_deadline) {
      outcome.emplace(std::unexpected(std::move(pass_deadline.error())));
      break;
    }
    const platform::Instant deadline = *pass_deadline;
    auto cancelled = record.cancellation().cancelled();
    rt::Sleep timer = rt::sleep_until(deadline);
    for (;;) {
      if (record.cancellation().is_cancelled()) {
        outcome.emplace(std::unexpected(readmission_required()));
        break;
      }
      if (retirement && retirement->pending() && retirement->poll()) {
        outcome.emplace(std::unexpected(readmission_required()));
        break;
      }
      if (live_wait_detail::notified_now(changed)) break;
      if (!(record.clock().now() < deadline)) {
        // Not polled at or after the deadline: only a later expiry lets it go on.
        if (record.deadline(received) <= deadline) outcome.emplace(std::unexpected(readmission_required()));
        break;
      }
      if (gated->pending() && gated->poll()) {
        outcome.emplace(gated->take());
        break;
      }
      const bool cancel_ready = events.watch(cancelled);
      const bool retired_ready = retirement_woken && events.watch(*retirement_woken);
      const bool changed_ready = events.watch(changed);
      const bool operation_ready = events.watch(*gated_woken);
      const bool timer_ready = events.watch(timer);
      if (!cancel_ready && !retired_ready && !changed_ready && !operation_ready && !timer_ready) {
        auto woke = events.woken();
        co_await woke;
      }
      cancelled.abandon_wait();
      if (retirement_woken) retirement_woken->abandon_wait();
      changed.abandon_wait();
      gated_woken->abandon_wait();
      timer.abandon_wait();
    }
  }
  // The operation goes now, not when the caller lets go of this task.
  retirement_woken.reset();
  gated_woken.reset();
  retirement.reset();
  gated.reset();
  co_return std::move(*outcome);
}

template <class T>
platform::runtime::Task<VpnResult<T>> HomeAuthorizationHandle::wait_live(
    platform::runtime::Task<VpnResult<T>> operation) const {
  return wait_live_on<T>(*this, std::move(operation));
}

// A send step: liveness first, then a deadline fixed at the start (the expiry, the received
// endpoint's expiry, or 30 s from now, whichever is earliest), then at every wake-up in this
// order: the cancellation; the deadline; liveness again, then the operation, polled when it
// was woken.
template <class T>
platform::runtime::Task<VpnResult<T>> send_step_on(HomeAuthorizationHandle handle,
                                                   platform::runtime::Task<VpnResult<T>> operation) {
  namespace rt = platform::runtime;
  using live_wait_detail::readmission_required;
  if (auto live = handle.ensure_live(); !live) co_return std::unexpected(std::move(live.error()));
  const HomeAuthorization& record = handle.record();
  const platform::Instant now = record.clock().now();
  const platform::Instant step_limit =
      SEND_STEP_LIMIT > platform::Instant::max() - now ? platform::Instant::max() : now + SEND_STEP_LIMIT;
  const platform::Instant deadline = std::min(record.deadline(handle.received()), step_limit);

  rt::WakeScope events;
  std::optional<rt::GatedTask<VpnResult<T>>> gated;
  gated.emplace(std::move(operation));
  std::optional<rt::WakeScope::Woken> gated_woken;
  gated_woken.emplace(gated->woken());
  auto cancelled = record.cancellation().cancelled();
  rt::Sleep timer = rt::sleep_until(deadline);
  std::optional<VpnResult<T>> outcome;
  for (;;) {
    if (record.cancellation().is_cancelled() || !(record.clock().now() < deadline)) {
      outcome.emplace(std::unexpected(readmission_required()));
      break;
    }
    if (auto live = handle.ensure_live(); !live) {
      outcome.emplace(std::unexpected(std::move(live.error())));
      break;
    }
    if (gated->pending() && gated->poll()) {
      outcome.emplace(gated->take());
      break;
    }
    const bool cancel_ready = events.watch(cancelled);
    const bool timer_ready = events.watch(timer);
    const bool operation_ready = events.watch(*gated_woken);
    if (!cancel_ready && !timer_ready && !operation_ready) {
      auto woke = events.woken();
      co_await woke;
    }
    cancelled.abandon_wait();
    timer.abandon_wait();
    gated_woken->abandon_wait();
  }
  gated_woken.reset();
  gated.reset();
  co_return std::move(*outcome);
}

template <class T>
platform::runtime::Task<VpnResult<T>> HomeSendGuard::wait(platform::runtime::Task<VpnResult<T>> operation) const {
  return send_step_on<T>(handle_, std::move(operation));
}

}  // namespace mesh_vpn::home_authorization
