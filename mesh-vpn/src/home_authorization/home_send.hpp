#pragma once
// The guarded Home send, the body of the mesh pool's send_home_data: a payload of a device's
// Home session (an answer to its Home request, a Home directory) leaves only while the
// device's authorization is live. The caller first takes a send guard (begin_send), which
// holds the authorization's send lock shared, so that drain waits for the send; the send then
// prepares the live-session packet and sends it, each step inside the guard's wait, and each
// raced against the pool's cancellation. A packet whose peer session, circuit generation or
// first hop was replaced before it went out (the device reconnected while its renewal was
// answered) is prepared once more at once, on the new ones; any other failure is final.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "home_authorization/authorization.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/unless_cancelled.hpp"
#include "relay_lib/circuit/types.hpp"

namespace mesh_vpn::home_authorization {

using relay_lib::circuit::CircuitId;

inline constexpr int SUPERSEDED_SEND_RETRIES = 1;

namespace home_send_detail {

// The engine operation's own result, unless the pool's cancellation comes first; the
// cancellation is checked first at every wake-up.
template <class T, class E>
platform::runtime::Task<VpnResult<std::expected<T, E>>> unless_pool_cancelled(
    platform::runtime::CancellationToken pool_cancellation, platform::runtime::Task<std::expected<T, E>> step) {
  auto racing = platform::runtime::unless_cancelled(std::move(pool_cancellation), std::move(step));
  std::optional<std::expected<T, E>> done = co_await racing;
  if (!done) co_return std::unexpected(VpnError::state("VPN send cancelled"));
  co_return std::move(*done);
}

template <class E>
VpnError engine_failure(const E& error) {
  return VpnError::mesh("circuit-only delivery failed closed: " + to_string(error));
}

}  // namespace home_send_detail

// Sends `payload` to `peer` under `guard`, which it consumes (the hold goes when it returns).
// `engine` offers the two network engine operations of the send, each named after it, and
// tells a failure of a packet prepared on what was since replaced:
//   prepare_live_session(peer, payload) -> Task<std::expected<Prepared, E>>
//   send_prepared_live_session_oneshot(Prepared) -> Task<std::expected<CircuitId, E>>
//   superseded(E) -> bool
// where to_string(E) is the engine error's text.
template <class Engine>
platform::runtime::Task<VpnResult<CircuitId>> send_home_data(Engine engine,
                                                             platform::runtime::CancellationToken pool_cancellation,
                                                             std::string peer, HomeSendGuard guard,
                                                             std::vector<std::uint8_t> payload) {
  using home_send_detail::engine_failure;
  using home_send_detail::unless_pool_cancelled;
  const HomeSendGuard held(std::move(guard));
  for (int retries = 0;; ++retries) {
    const bool last = retries == SUPERSEDED_SEND_RETRIES;
    auto prepare = unless_pool_cancelled(pool_cancellation,
                                         engine.prepare_live_session(peer, last ? std::move(payload) : payload));
    auto prepared = co_await held.wait(std::move(prepare));
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    if (!*prepared) {
      if (!last && engine.superseded(prepared->error())) continue;
      co_return std::unexpected(engine_failure(prepared->error()));
    }
    auto send = unless_pool_cancelled(pool_cancellation, engine.send_prepared_live_session_oneshot(std::move(**prepared)));
    auto sent = co_await held.wait(std::move(send));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    if (*sent) co_return std::move(**sent);
    if (!last && engine.superseded(sent->error())) continue;
    co_return std::unexpected(engine_failure(sent->error()));
  }
}

}  // namespace mesh_vpn::home_authorization
