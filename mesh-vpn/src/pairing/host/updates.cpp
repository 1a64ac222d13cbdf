// The pairing status task: the device that is pairing learns every change of its pairing
// (and its expiry, which no request may ever trigger) from status envelopes the host pushes.

#include "mesh_vpn/pairing/host.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/time.hpp"

namespace mesh_vpn::pairing {

namespace rt = platform::runtime;

rt::Task<VpnResult<void>> PairingHost::send_update() {
  std::optional<Remote> remote;
  PairingSnapshot snapshot;
  {
    std::unique_lock guard(state_lock_);
    const bool expired = host::expire(state_, clock_->now());
    remote = state_.remote;
    snapshot = host::status(state_, clock_->now());
    guard.unlock();
    if (expired) notify_change();
  }
  if (!remote) co_return VpnResult<void>();
  const std::shared_ptr<PairingMesh> pool = remote->pool.lock();
  if (!pool) co_return VpnResult<void>();
  if (auto live = pool->bind_home_endpoint(remote->identity, remote->session); !live) {
    co_return std::unexpected(std::move(live.error()));
  }
  const Message status = message::Status{std::move(snapshot)};
  auto bytes = codec::encode(status);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  auto sending = pool->send_routed(remote->identity, std::move(*bytes));
  co_return co_await std::move(sending);
}

rt::Task<void> PairingHost::run_updates(rt::CancellationToken token) {
  for (;;) {
    rt::Notified changed = notifier_.notified();
    changed.enable();
    const std::optional<platform::Instant> due = deadline();
    auto cancelled = token.cancelled();
    if (due) {
      auto timer = rt::sleep_until(*due);
      auto waiting = rt::select(std::move(cancelled), std::move(changed), std::move(timer));
      const auto woke = co_await std::move(waiting);
      if (woke.index() == 0) co_return;
    } else {
      auto waiting = rt::select(std::move(cancelled), std::move(changed));
      const auto woke = co_await std::move(waiting);
      if (woke.index() == 0) co_return;
    }
    // A failed push is dropped: the next change or deadline tries again.
    auto stop = token.cancelled();
    auto pushing = send_update();
    auto racing = rt::select(std::move(stop), std::move(pushing));
    const auto pushed = co_await std::move(racing);
    if (pushed.index() == 0) co_return;
  }
}

}  // namespace mesh_vpn::pairing
