/*
 * Keeps one lock-guarded picture of the home interfaces, so that concurrent callers share a list
 * instead of each inspecting the system. A caller awaits lock(), passes the Guard to candidates()
 * and gets either the cached list or a new one made by a blocking job; the monitor decides which.
 * Full network snapshots take the same lock but bypass the cache. Separately, HomeNetworkChanges
 * wraps a change watch that a caller can await, with its errors turned into VpnError.
 */
#include "mesh_vpn/home_setup/inventory_state.hpp"

#include <cassert>

#include "home_setup/inventory_lock.hpp"
#include "mesh_vpn/home_setup/linux_inventory.hpp"
#include "platform/runtime/blocking.hpp"

namespace mesh_vpn::home_setup {

namespace rt = platform::runtime;

// True means that a cached list cannot be relied on, which includes the call that opens the
// monitor and a call that fails to open it. After a failed read the monitor is dropped, so the
// next call tries to open a new one and returns true as well.
bool HomeInventory::interfaces_changed() {
  if (!monitor) {
    // A new monitor reports only what comes after it: whatever came before is unknown.
    if (auto opened = open_monitor_()) monitor.emplace(std::move(*opened));
    return true;
  }
  auto taken = monitor->take_changes();
  if (!taken) {
    monitor.reset();
    return true;
  }
  return *taken;
}

SharedHomeInventory::SharedHomeInventory(std::shared_ptr<const InterfaceSource> source, MonitorOpener open_monitor)
    : source_(std::move(source)), state_(std::move(open_monitor)) {}

// The Guard carries the permit together with a pointer to state_, so the inventory must outlive
// the Guards it hands out.
rt::Task<SharedHomeInventory::Guard> SharedHomeInventory::lock() {
  auto acquire = lock_.acquire();
  auto permit = co_await std::move(acquire);
  assert(permit.has_value());  // the lock is never closed
  co_return Guard(std::move(*permit), &state_);
}

rt::Task<std::expected<SharedCandidates, HomeSetupError>> SharedHomeInventory::candidates(const Guard& guard) {
  HomeInventory& state = *guard;
  // The change check stands first because it also opens the monitor. That has to happen before the
  // inspection, or a change made during the inspection would go unreported.
  if (!state.interfaces_changed() && state.cached_candidates) co_return state.cached_candidates;
  // Both caches are dropped before the new inspection, so a failure leaves no old data behind.
  state.cached_candidates.reset();
  state.cached_mdns_interfaces.reset();
  auto job = rt::spawn_blocking([source = source_] { return linux_inventory::inspect_home_interfaces(*source); });
  auto joined = co_await std::move(job);
  // The outer error is a job that did not complete, the inner one an inspection that failed.
  if (!joined) co_return std::unexpected(HomeSetupError::inventory(rt::to_string(joined.error())));
  if (!*joined) co_return std::unexpected(std::move(joined->error()));
  SharedCandidates taken = std::make_shared<const std::vector<HomeInterfaceCandidate>>(std::move(**joined));
  // Without a monitor nobody would say when the list went stale.
  if (state.monitor) state.cached_candidates = taken;
  co_return taken;
}

SharedHomeInventory& home_inventory() {
  static SharedHomeInventory inventory(system_interface_source());
  return inventory;
}

rt::Task<std::expected<SharedCandidates, HomeSetupError>> current_home_interfaces(SharedHomeInventory& inventory) {
  auto locking = inventory.lock();
  const SharedHomeInventory::Guard guard = co_await std::move(locking);
  auto taking = inventory.candidates(guard);
  co_return co_await std::move(taking);
}

rt::Task<std::expected<SharedCandidates, HomeSetupError>> current_home_interfaces() {
  return current_home_interfaces(home_inventory());
}

// Inspects anew on each call. The guard lives until the job has ended and serves only to keep
// inspections from overlapping.
rt::Task<std::expected<HomeNetworkSnapshot, HomeSetupError>> inspect_home_network_serialized(
    SharedHomeInventory& inventory) {
  auto locking = inventory.lock();
  const SharedHomeInventory::Guard guard = co_await std::move(locking);
  auto job = rt::spawn_blocking(
      [source = inventory.source()] { return linux_inventory::inspect_home_network(*source); });
  auto joined = co_await std::move(job);
  if (!joined) co_return std::unexpected(HomeSetupError::inventory(rt::to_string(joined.error())));
  co_return std::move(*joined);
}

rt::Task<std::expected<HomeNetworkSnapshot, HomeSetupError>> inspect_home_network_serialized() {
  return inspect_home_network_serialized(home_inventory());
}

HomeNetworkChanges::HomeNetworkChanges(std::unique_ptr<InterfaceChangeWatch> watch) : watch_(std::move(watch)) {}
HomeNetworkChanges::HomeNetworkChanges(HomeNetworkChanges&&) noexcept = default;
HomeNetworkChanges& HomeNetworkChanges::operator=(HomeNetworkChanges&&) noexcept = default;
HomeNetworkChanges::~HomeNetworkChanges() = default;

std::expected<HomeNetworkChanges, VpnError> HomeNetworkChanges::subscribe() {
  auto watch = InterfaceChangeWatch::subscribe();
  if (!watch) return std::unexpected(review_error(watch.error()));
  return HomeNetworkChanges(std::make_unique<InterfaceChangeWatch>(std::move(*watch)));
}

// A moved-from object has a null watch_, so only the object that now owns the watch may be asked.
// Success carries no detail of what changed.
rt::Task<std::expected<void, VpnError>> HomeNetworkChanges::changed() {
  auto waiting = watch_->changed();
  auto changed = co_await std::move(waiting);
  if (!changed) co_return std::unexpected(review_error(changed.error()));
  co_return std::expected<void, VpnError>();
}

}  // namespace mesh_vpn::home_setup
