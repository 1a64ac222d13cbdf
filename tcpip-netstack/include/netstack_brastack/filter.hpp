#pragma once
// Predicates over (source, destination) that an inbound packet must all pass.

#include <functional>
#include <vector>

#include "brastack/wire/ip.hpp"

namespace netstack_brastack::filter {

using IpFilter = std::function<bool(const brastack::wire::ip::Address& source,
                                    const brastack::wire::ip::Address& destination)>;

class IpFilters {
 public:
  // One predicate: neither address may be unspecified, the limited broadcast or multicast.
  static IpFilters with_non_broadcast();

  void add(IpFilter filter) { filters_.push_back(std::move(filter)); }
  // Asks the filters in order; false at the first refusal.
  bool allows(const brastack::wire::ip::Address& source,
              const brastack::wire::ip::Address& destination) const;

 private:
  std::vector<IpFilter> filters_;
};

}  // namespace netstack_brastack::filter
