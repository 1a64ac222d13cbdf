#pragma once
// The two guards that bound the steps of a managed send by the packet's signed deadline.
// Every comparison is strict on the monotonic clock: at the deadline itself it is too late.
//
//   auto adjusted = co_await managed_before_deadline(deadline, permit.adjust(size));
//   auto stream = co_await managed_open_before_deadline(deadline, open_stream());

#include <algorithm>
#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "korvane_client_lib/client/error.hpp"
#include "platform/clock.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/time.hpp"

namespace korvane_client_lib::client {

inline constexpr std::string_view MANAGED_DEADLINE_EXPIRED = "managed packet timestamp expired before emission";
inline constexpr std::string_view MANAGED_OPEN_TIMED_OUT = "managed transport open timed out";
inline constexpr platform::Duration MANAGED_OPEN_LIMIT = std::chrono::seconds(5);

inline ClientError managed_deadline_expired() { return ClientError::message(std::string(MANAGED_DEADLINE_EXPIRED)); }

// Runs `step` (an awaitable yielding std::expected<T, ClientError>) before the deadline: a
// step that cannot start, is still running or completes at or after the deadline yields
// MANAGED_DEADLINE_EXPIRED, its own result (error included) discarded.
template <class Step>
platform::runtime::Task<platform::runtime::await_result_t<Step>> managed_before_deadline(platform::Instant deadline,
                                                                                        Step step) {
  namespace rt = platform::runtime;
  if (!(rt::now() < deadline)) co_return std::unexpected(managed_deadline_expired());
  auto outcome = co_await rt::timeout_at(deadline, std::move(step));
  if (!outcome || !(rt::now() < deadline)) co_return std::unexpected(managed_deadline_expired());
  co_return std::move(*outcome);
}

// Runs a stream-opening step (yielding std::expected<Stream, ClientError>) for at most 5 s
// and never past the deadline: the time-out is MANAGED_OPEN_TIMED_OUT while the deadline is
// ahead, else MANAGED_DEADLINE_EXPIRED; a stream opened at or after the deadline is dropped.
template <class Opening>
platform::runtime::Task<platform::runtime::await_result_t<Opening>> managed_open_before_deadline(
    platform::Instant deadline, Opening opening) {
  namespace rt = platform::runtime;
  const platform::Instant limit = std::min(rt::now() + MANAGED_OPEN_LIMIT, deadline);
  auto outcome = co_await rt::timeout_at(limit, std::move(opening));
  if (!outcome) {
    if (rt::now() < deadline) co_return std::unexpected(ClientError::message(std::string(MANAGED_OPEN_TIMED_OUT)));
    co_return std::unexpected(managed_deadline_expired());
  }
  if (!*outcome) co_return std::move(*outcome);
  if (!(rt::now() < deadline)) co_return std::unexpected(managed_deadline_expired());
  co_return std::move(*outcome);
}

}  // namespace korvane_client_lib::client
