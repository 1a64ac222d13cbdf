/*
 * Decides by source and destination address whether a packet passes: the first filter that refuses
 * ends the check, and a set without filters lets everything through.
 */
#include "netstack_brastack/filter.hpp"

namespace netstack_brastack::filter {

IpFilters IpFilters::with_non_broadcast() {
  IpFilters filters;
  filters.add([](const brastack::wire::ip::Address& source, const brastack::wire::ip::Address& destination) {
    return source.is_unicast() && destination.is_unicast();
  });
  return filters;
}

bool IpFilters::allows(const brastack::wire::ip::Address& source,
                       const brastack::wire::ip::Address& destination) const {
  for (const auto& filter : filters_) {
    if (!filter(source, destination)) return false;
  }
  return true;
}

}  // namespace netstack_brastack::filter
