#pragma once
// The retry rule of the routed live-session send: an attempt that failed before any byte
// was written because the peer's send session changed or the packet's signed deadline
// passed is made again, at most twice; any other failure ends the send.

#include <expected>
#include <utility>

#include "korvane_client_lib/client/error.hpp"
#include "platform/runtime/task.hpp"

namespace korvane_client_lib::client::session {

inline constexpr int LIVE_SEND_RETRIES = 2;

// How one attempt failed; `final` failures (those of the preparation) are never retried.
struct LiveAttemptFailure {
  ClientError error;
  bool final = false;
};

inline bool retried_kind(const ClientError& error) {
  return error.chain_has(ClientError::Kind::SessionChanged) ||
         error.chain_has(ClientError::Kind::SignedSessionPacketExpired);
}

// Runs `attempt(retries)` (a task yielding std::expected<void, LiveAttemptFailure>) until it
// succeeds or fails for good. The third failure of a retried kind gets the context "peer
// session prewrite retry limit reached".
template <class Attempt>
platform::runtime::Task<std::expected<void, ClientError>> retry_live_attempts(Attempt attempt) {
  for (int retries = 0;; ++retries) {
    auto outcome = co_await attempt(retries);
    if (outcome) co_return std::expected<void, ClientError>();
    LiveAttemptFailure& failure = outcome.error();
    if (failure.final || !retried_kind(failure.error)) co_return std::unexpected(std::move(failure.error));
    if (retries == LIVE_SEND_RETRIES) {
      co_return std::unexpected(std::move(failure.error).context("peer session prewrite retry limit reached"));
    }
  }
}

}  // namespace korvane_client_lib::client::session
