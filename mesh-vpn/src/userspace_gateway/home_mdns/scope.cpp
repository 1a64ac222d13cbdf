#include "userspace_gateway/home_mdns/scope.hpp"

#include <utility>

#include "home_setup/inventory_lock.hpp"

namespace mesh_vpn::userspace_gateway::home_mdns {

HomeMdnsScope::HomeMdnsScope(home::HostHomePolicy policy, home_setup::SharedHomeInventory* inventory)
    : policy_(std::move(policy)),
      // A network given with host bits spans its whole network; a prefix of 0 the family.
      ranges_(home::AddressRanges::from_networks(policy_.approved_networks)),
      inventory_(inventory) {}

HomeMdnsScope HomeMdnsScope::prepare(const home::HostHomePolicy& policy) { return HomeMdnsScope(policy, nullptr); }

HomeMdnsScope HomeMdnsScope::prepare(const home::HostHomePolicy& policy, home_setup::SharedHomeInventory& inventory) {
  return HomeMdnsScope(policy, &inventory);
}

platform::runtime::Task<std::expected<home_setup::HomeMdnsInterface, home_setup::HomeSetupError>>
HomeMdnsScope::current_interface() const {
  if (inventory_ == nullptr) return home_setup::mdns_scope::current(policy_);
  return home_setup::mdns_scope::current(*inventory_, policy_);
}

}  // namespace mesh_vpn::userspace_gateway::home_mdns
