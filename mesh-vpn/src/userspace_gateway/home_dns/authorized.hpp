#pragma once
// The one way Home DNS waits on the network: the operation races the DNS forwarding's
// cancellation and a deadline, inside the live wait of the device's Home authorization, so
// the wait ends with an error the moment the authorization lapses, never with a late success.

#include <chrono>
#include <expected>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

#include "mesh_vpn/error.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/time.hpp"
#include "platform/runtime/wake_scope.hpp"
#include "userspace_gateway/home_dns/authorization.hpp"
#include "userspace_gateway/home_dns/correlation.hpp"

namespace mesh_vpn::userspace_gateway::home_dns {

// A wait without a deadline of its own gets this long.
inline constexpr platform::Duration AUTHORIZED_TIMEOUT = std::chrono::seconds(5);

// What did not answer in time, in the ConnectionTimeout of an authorized wait.
inline constexpr const char* HOME_DNS_RESOLVER = "Home DNS resolver";

template <class T>
using IoResult = std::expected<T, std::error_code>;

namespace authorized_detail {

template <class T>
using Slot = std::optional<std::conditional_t<std::is_void_v<T>, bool, T>>;

// The rest of an operation that did not finish at its first poll, resumed at its wake-ups.
template <class R>
platform::runtime::Task<R> finish(platform::runtime::GatedTask<R>& started) {
  auto woken = started.woken();
  for (;;) {
    if (started.pending() && started.poll()) break;
    co_await woken;
  }
  co_return started.take();
}

// The inner race, made once and kept across the live wait's passes: the DNS cancellation
// first, then the operation's completion, then the deadline. The value goes to `out`, which
// the caller's frame owns and which outlives the race.
template <class T>
platform::runtime::Task<VpnResult<void>> race(platform::runtime::CancellationToken cancellation,
                                              platform::Instant deadline,
                                              platform::runtime::Task<IoResult<T>> operation,
                                              Slot<T>* out) {
  namespace rt = platform::runtime;
  auto cancelled_wait = cancellation.cancelled();
  auto timer = rt::sleep_until(deadline);
  auto first = co_await rt::select_in_order(std::move(cancelled_wait), std::move(operation), std::move(timer));
  // A cancellation that came on the same wake-up as the operation's result still wins.
  if (first.index() == 0 || cancellation.is_cancelled()) co_return std::unexpected(cancelled());
  if (first.index() == 2) co_return std::unexpected(VpnError::connection_timeout(HOME_DNS_RESOLVER));
  auto& result = std::get<1>(first);
  if (!result) co_return std::unexpected(VpnError::io(result.error()));
  if constexpr (std::is_void_v<T>) {
    out->emplace(true);
  } else {
    out->emplace(std::move(*result));
  }
  co_return VpnResult<void>();
}

}  // namespace authorized_detail

// The authorization's live wait, with the operation polled once first while the authorization
// is live: what is ready at once (queued input, an answer waiting, room in a channel) is
// taken as at the live wait's first pass, without a live wait of its own.
inline platform::runtime::Task<VpnResult<void>> run_live(const DnsAuthorization& authorization,
                                                         platform::runtime::Task<VpnResult<void>> operation) {
  namespace rt = platform::runtime;
  std::optional<rt::GatedTask<VpnResult<void>>> started;
  if (authorization.ensure_live()) {
    started.emplace(std::move(operation));
    if (started->poll()) co_return started->take();
    operation = authorized_detail::finish<VpnResult<void>>(*started);
  }
  auto live_wait = authorization.wait_live(std::move(operation));
  co_return co_await std::move(live_wait);
}

// Runs `operation` until `deadline` while the authorization stays live. Errors: the live
// wait's (HomeReadmissionRequired), State "Home DNS forwarding was cancelled",
// ConnectionTimeout "Home DNS resolver" at the deadline, Io for the operation's failure.
template <class T>
platform::runtime::Task<VpnResult<T>> authorized_deadline(const DnsAuthorization& authorization,
                                                          platform::runtime::CancellationToken cancellation,
                                                          platform::Instant deadline,
                                                          platform::runtime::Task<IoResult<T>> operation) {
  namespace rt = platform::runtime;
  // Most operations finish at their first poll (a buffered write, bytes already received).
  // While the authorization is live and the forwarding not cancelled, that poll comes first
  // and its result is the wait's, as it would be at the live wait's first pass, without
  // arming a timer or a live wait. An operation that has to wait goes on inside both.
  std::optional<rt::GatedTask<IoResult<T>>> started;
  if (!cancellation.is_cancelled() && authorization.ensure_live()) {
    started.emplace(std::move(operation));
    if (started->poll()) {
      auto result = started->take();
      started.reset();
      // A cancellation that came while it ran still wins.
      if (cancellation.is_cancelled()) co_return std::unexpected(cancelled());
      if (!result) co_return std::unexpected(VpnError::io(result.error()));
      if constexpr (std::is_void_v<T>) {
        co_return VpnResult<void>();
      } else {
        co_return std::move(*result);
      }
    }
    operation = authorized_detail::finish<IoResult<T>>(*started);
  }
  authorized_detail::Slot<T> value;
  auto inner = authorized_detail::race<T>(std::move(cancellation), deadline, std::move(operation), &value);
  auto live_wait = authorization.wait_live(std::move(inner));
  auto live = co_await std::move(live_wait);
  if (!live) co_return std::unexpected(std::move(live.error()));
  if constexpr (std::is_void_v<T>) {
    co_return VpnResult<void>();
  } else {
    co_return std::move(*value);
  }
}

// The same with the deadline AUTHORIZED_TIMEOUT after the wait starts.
template <class T>
platform::runtime::Task<VpnResult<T>> authorized_timeout(const DnsAuthorization& authorization,
                                                         platform::runtime::CancellationToken cancellation,
                                                         platform::runtime::Task<IoResult<T>> operation) {
  const platform::Instant deadline = platform::runtime::now() + AUTHORIZED_TIMEOUT;
  auto wait = authorized_deadline<T>(authorization, std::move(cancellation), deadline, std::move(operation));
  co_return co_await std::move(wait);
}

}  // namespace mesh_vpn::userspace_gateway::home_dns
