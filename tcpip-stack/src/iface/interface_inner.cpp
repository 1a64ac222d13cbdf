/*
 * Treats an address as reachable when on-link, broadcast or routed; the unicast test keeps
 * lookup's assertion from firing.
 */
#include "brastack/iface/interface_inner.hpp"

namespace brastack::iface {

bool InterfaceInner::has_neighbor(const wire::ip::Address& address) const noexcept {
  if (in_same_network(address) || address.is_broadcast()) return true;
  return address.is_unicast() && routes.lookup(address, now).has_value();
}

}  // namespace brastack::iface
