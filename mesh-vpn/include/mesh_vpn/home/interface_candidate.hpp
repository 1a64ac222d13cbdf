#pragma once
// One physical interface of the host that could carry the home network, as the network
// inventory found it.

#include <string>
#include <vector>

#include "mesh_vpn/home/host_policy.hpp"
#include "platform/net/ip.hpp"

namespace mesh_vpn::home {

struct HomeInterfaceCandidate {
  // The display name of the interface; its system name when the system gives none.
  std::string label;
  // The connected networks, canonical, sorted and without duplicates.
  std::vector<platform::net::IpNet> networks;
  // The usable unicast addresses, sorted and without duplicates.
  std::vector<platform::net::IpAddr> addresses;
  // Always the hardware form: the system name and the 6-byte hardware address.
  HomeInterfaceSelection selection;
  // Whether the interface may serve as the home connection now.
  bool eligible = false;

  const std::string& system_name() const { return selection.name(); }
  friend bool operator==(const HomeInterfaceCandidate&, const HomeInterfaceCandidate&) = default;
};

}  // namespace mesh_vpn::home
