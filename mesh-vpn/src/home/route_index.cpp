/*
 * Answers whether an address falls within a shared network list, converting the list to ranges on
 * first use. `contains` first calls `build`, which fills `holder_` under the lock and then
 * publishes it through `ready_`, so later lookups need no lock.
 */
#include "mesh_vpn/home/route_index.hpp"

namespace mesh_vpn::home {

namespace {

AddressRanges ranges_of(const SharedNetworks& routes) {
  if (!routes) return {};
  return AddressRanges::from_networks(*routes);
}

}  // namespace

HomeRouteIndex::HomeRouteIndex(const HomeRouteIndex& other) { *this = other; }

HomeRouteIndex& HomeRouteIndex::operator=(const HomeRouteIndex& other) {
  if (this == &other) return *this;
  // holder_ never changes once ready_ points at it, so the acquire load makes it safe to read.
  const IndexedRoutes* built = other.ready_.load(std::memory_order_acquire);
  std::lock_guard lock(build_lock_);
  holder_ = built != nullptr ? other.holder_ : nullptr;
  ready_.store(holder_.get(), std::memory_order_release);
  return *this;
}

void HomeRouteIndex::build(const SharedNetworks& routes) const {
  if (is_built()) return;
  std::lock_guard lock(build_lock_);
  // Another thread may have finished building while this one waited for the lock.
  if (ready_.load(std::memory_order_relaxed) != nullptr) return;
  holder_ = std::make_shared<const IndexedRoutes>(IndexedRoutes{routes, ranges_of(routes)});
  ready_.store(holder_.get(), std::memory_order_release);
}

bool HomeRouteIndex::contains(const SharedNetworks& routes, platform::net::IpAddr address) const {
  build(routes);
  const IndexedRoutes* built = ready_.load(std::memory_order_acquire);
  if (built->routes == routes) return built->ranges.contains(address);
  // The index stays with the first list it was built for; a different list is converted afresh on
  // each call.
  return ranges_of(routes).contains(address);
}

}  // namespace mesh_vpn::home
