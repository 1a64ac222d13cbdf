#pragma once
// The inventory state shared by everything that looks at the machine's network while
// devices are connected: one lock that serialises inspections, a candidate list that stays
// valid until the change socket reports a change, and the change subscription of the
// administration's home-network watcher.

#include <expected>
#include <memory>
#include <vector>

#include "mesh_vpn/error.hpp"
#include "mesh_vpn/home_setup/error.hpp"
#include "mesh_vpn/home_setup/inventory.hpp"
#include "platform/runtime/task.hpp"

namespace mesh_vpn::home_setup {

using SharedCandidates = std::shared_ptr<const std::vector<HomeInterfaceCandidate>>;

// An inventory state behind its lock (home_setup/inventory_lock.hpp).
class SharedHomeInventory;
class InterfaceChangeWatch;

// The process's inventory over this machine's interfaces.
SharedHomeInventory& home_inventory();

// The candidate list, shared: the cached one while no change was reported, else a fresh
// one. Callers revalidate on their copy, outside the lock.
platform::runtime::Task<std::expected<SharedCandidates, HomeSetupError>> current_home_interfaces(
    SharedHomeInventory& inventory);
platform::runtime::Task<std::expected<SharedCandidates, HomeSetupError>> current_home_interfaces();

// A full snapshot under the lock; it neither reads nor fills the caches.
platform::runtime::Task<std::expected<HomeNetworkSnapshot, HomeSetupError>> inspect_home_network_serialized(
    SharedHomeInventory& inventory);
platform::runtime::Task<std::expected<HomeNetworkSnapshot, HomeSetupError>> inspect_home_network_serialized();

// Interface changes for the administration's home-network watcher. Failures come as
// "configuration error: Home network setup failed: " and the error's text.
class HomeNetworkChanges {
 public:
  // Call inside the runtime.
  static std::expected<HomeNetworkChanges, VpnError> subscribe();

  HomeNetworkChanges(HomeNetworkChanges&&) noexcept;
  HomeNetworkChanges& operator=(HomeNetworkChanges&&) noexcept;
  ~HomeNetworkChanges();

  // Completes at the next change. The subscription must outlive the returned task.
  platform::runtime::Task<std::expected<void, VpnError>> changed();

 private:
  explicit HomeNetworkChanges(std::unique_ptr<InterfaceChangeWatch> watch);
  std::unique_ptr<InterfaceChangeWatch> watch_;
};

}  // namespace mesh_vpn::home_setup
