#pragma once
// The Home mDNS scope of one admitted Home lease: the host's Home policy as it was when the
// lease was admitted, whose home interface the lease's multicast DNS questions go out on,
// and the merged ranges of its approved networks, the only sources whose answers are taken.
// Built once per admission, kept by the lease's Home authorization, read concurrently by
// every query of the lease and never changed.

#include <expected>

#include "mesh_vpn/home/address_ranges.hpp"
#include "mesh_vpn/home/host_policy.hpp"
#include "mesh_vpn/home_setup/error.hpp"
#include "mesh_vpn/home_setup/mdns_scope.hpp"
#include "platform/runtime/task.hpp"

namespace mesh_vpn::home_setup {
class SharedHomeInventory;
}

namespace mesh_vpn::userspace_gateway::home_mdns {

class HomeMdnsScope {
 public:
  // The scope of `policy`, whose interface is looked up in the process's home inventory.
  static HomeMdnsScope prepare(const home::HostHomePolicy& policy);
  // The same over an inventory of the caller's, which must outlive the scope.
  static HomeMdnsScope prepare(const home::HostHomePolicy& policy, home_setup::SharedHomeInventory& inventory);

  const home::HostHomePolicy& policy() const { return policy_; }
  // The approved networks, sorted and merged; IPv4 and IPv6 apart.
  const home::AddressRanges& ranges() const { return ranges_; }

  // The current mDNS record of the policy's home interface (index and source addresses),
  // under the inventory's lock; the inventory's error when the interface no longer matches
  // the policy.
  platform::runtime::Task<std::expected<home_setup::HomeMdnsInterface, home_setup::HomeSetupError>>
  current_interface() const;

 private:
  HomeMdnsScope(home::HostHomePolicy policy, home_setup::SharedHomeInventory* inventory);

  home::HostHomePolicy policy_;
  home::AddressRanges ranges_;
  home_setup::SharedHomeInventory* inventory_;  // null: the process's
};

}  // namespace mesh_vpn::userspace_gateway::home_mdns
