#pragma once
// The per-lease index of admitted routes that packet validation consults for every packet:
// built once (when the admitted policy passes validation), then read without locking.

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "mesh_vpn/home/address_ranges.hpp"

namespace mesh_vpn::home {

using SharedNetworks = std::shared_ptr<const std::vector<platform::net::IpNet>>;

// A shared list of routes and the ranges built from exactly that list.
struct IndexedRoutes {
  SharedNetworks routes;
  AddressRanges ranges;
};

class HomeRouteIndex {
 public:
  HomeRouteIndex() = default;
  // A copy shares a built index; the copy of an index not built yet is empty.
  HomeRouteIndex(const HomeRouteIndex& other);
  HomeRouteIndex& operator=(const HomeRouteIndex& other);
  HomeRouteIndex(HomeRouteIndex&& other) noexcept : HomeRouteIndex(static_cast<const HomeRouteIndex&>(other)) {}
  HomeRouteIndex& operator=(HomeRouteIndex&& other) noexcept { return *this = static_cast<const HomeRouteIndex&>(other); }

  // Builds the index for `routes` unless one is built already (concurrent first callers
  // wait for one builder).
  void build(const SharedNetworks& routes) const;
  bool is_built() const { return ready_.load(std::memory_order_acquire) != nullptr; }

  // Whether the address lies in `routes`: the cached index answers when it was built for
  // that very list (the same allocation); any other list gets a temporary index.
  bool contains(const SharedNetworks& routes, platform::net::IpAddr address) const;

 private:
  mutable std::mutex build_lock_;
  mutable std::shared_ptr<const IndexedRoutes> holder_;    // written once, before ready_
  mutable std::atomic<const IndexedRoutes*> ready_{nullptr};
};

}  // namespace mesh_vpn::home
