/*
 * Repeats pairing passes until the token is cancelled, backing off after failures and publishing
 * each completed link through the shared control. run supplies the client, run_with_client binds
 * the pass to its arguments and logs a final error, and run_passes holds the loop. The control is
 * shared with other holders, so the loop changes it in a fixed order: link set, pending request
 * cleared, stored display removed, then waiters and listener told.
 */
#include "host_pairing/task.hpp"

#include <algorithm>

#include "host_pairing/files.hpp"
#include "platform/log.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/time.hpp"

namespace mesh_vpn::host_pairing {

namespace task_detail {
constexpr std::string_view PAIRING_TARGET = "mesh_vpn::host_pairing";
constexpr std::string_view CONTROLLER_TARGET = "mesh_vpn::controller";
}  // namespace task_detail

platform::runtime::Task<VpnResult<void>> run_passes(HostPairingControl& control, LinkPass pass,
                                                    platform::runtime::CancellationToken token,
                                                    ChangeNotifier notify) {
  namespace rt = platform::runtime;
  platform::Duration delay = PASS_FIRST_DELAY;
  for (;;) {
    auto passing = pass();
    auto raced = rt::run_until_cancelled(token, std::move(passing));
    auto outcome = co_await std::move(raced);
    // The result has three layers: an empty outer one means cancelled, the next holds the pass's
    // error, and the innermost is empty when there was nothing to link.
    if (!outcome) break;
    if (!*outcome) {
      VLOG_WARN(task_detail::PAIRING_TARGET, "Vantorel account registration API interrupted",
                {"error", to_string(outcome->error())});
      auto sleeping = rt::run_until_cancelled(token, rt::sleep(delay));
      const auto slept = co_await std::move(sleeping);
      if (!slept) break;
      // The delay is doubled after the wait, so failures in a row wait 1, 2, 4, 8, 16 and then 30
      // seconds, since 32 is capped. A pass without an error starts again at 1.
      delay = std::min(delay * 2, PASS_MAX_DELAY);
      continue;
    }
    delay = PASS_FIRST_DELAY;
    if (!**outcome) continue;  // nothing to link: the service's answers pace the loop
    control.set_linked(std::move(***outcome));
    control.clear_pending();
    const auto directory = control.directory();
    if (directory) {
      // The file is removed on a blocking thread with its own copy of the path. The outer result
      // tells whether the job ran, the inner one whether the removal worked; either failure ends
      // the loop before wake_linked and notify.
      auto job = rt::spawn_blocking([dir = *directory] { return display::remove(dir); });
      const auto removed = co_await std::move(job);
      if (!removed) co_return std::unexpected(pairing_error("pairing display cleanup interrupted"));
      if (!*removed) co_return std::unexpected(removed->error());
    }
    control.wake_linked();
    notify();
  }
  // Reached only by cancellation, during a pass or during a wait.
  control.clear_pending();
  notify();
  co_return VpnResult<void>{};
}

platform::runtime::Task<void> run_with_client(std::shared_ptr<HostPairingControl> control, VpnResult<api::Client> client,
                                              platform::runtime::CancellationToken token,
                                              relay_lib::crypto::SigningKey key, config::AppConfig config,
                                              ChangeNotifier notify) {
  VpnResult<void> ended;
  if (!client) {
    ended = std::unexpected(client.error());
  } else {
    HostPairingControl& shared = *control;
    const api::Client& service = *client;
    // The pass refers to this coroutine's parameters and locals. That holds because the loop is
    // awaited here, so the frame outlives each pass.
    LinkPass pass = [&shared, &service, &key, &config, &notify] {
      return shared.link_request(service, key, config, notify);
    };
    auto looping = run_passes(shared, std::move(pass), token, notify);
    ended = co_await std::move(looping);
  }
  if (!ended) {
    VLOG_ERROR(task_detail::CONTROLLER_TARGET, "Vantorel registration API stopped", {"error", to_string(ended.error())});
    notify();
  }
}

platform::runtime::Task<void> run(std::shared_ptr<HostPairingControl> control,
                                  platform::runtime::CancellationToken token, relay_lib::crypto::SigningKey key,
                                  config::AppConfig config, ChangeNotifier notify) {
  auto running = run_with_client(std::move(control), api::client(), std::move(token), std::move(key), std::move(config),
                                 std::move(notify));
  co_await std::move(running);
}

}  // namespace mesh_vpn::host_pairing
