/*
 * Keeps a fixed-capacity route table, unsorted and packed into the first count_ entries of
 * routes_; lookup dereferences those entries unchecked, so no gap may appear among them. push
 * appends without looking for duplicates, while the default-route setters go through
 * replace_default, which swaps by exact CIDR. lookup then picks the longest matching prefix.
 */
#include "brastack/iface/route.hpp"

#include "brastack/usage.hpp"

namespace brastack::iface {

std::string_view to_string(RouteTableFull) {
  return "Route table full";
}
std::string_view debug_string(RouteTableFull) {
  return "RouteTableFull";
}

std::expected<std::optional<Route>, RouteTableFull> Routes::replace_default(const wire::ip::Cidr& cidr,
                                                                            wire::ip::Address gateway) {
  std::optional<Route> removed;
  for (std::size_t i = 0; i < count_; ++i) {
    if (routes_[i]->cidr == cidr) {
      removed = routes_[i];
      // With three routes and a match at index 0, the other two slide to 0 and 1, and slot 2 is
      // cleared before it takes the new route.
      for (std::size_t j = i; j + 1 < count_; ++j) routes_[j] = routes_[j + 1];
      routes_[--count_].reset();
      break;
    }
  }
  // A removal has just freed a slot, so this fails only when the CIDR was absent and the table is
  // full.
  if (count_ == CAPACITY) return std::unexpected(RouteTableFull{});
  routes_[count_++] = Route{cidr, gateway, std::nullopt, std::nullopt};
  return removed;
}

std::expected<std::optional<Route>, RouteTableFull> Routes::add_default_ipv4_route(
    wire::ip::Ipv4Address gateway) {
  return replace_default(wire::ip::Cidr(wire::ip::IPV4_UNSPECIFIED, 0), gateway);
}

std::expected<std::optional<Route>, RouteTableFull> Routes::add_default_ipv6_route(
    wire::ip::Ipv6Address gateway) {
  return replace_default(wire::ip::Cidr(wire::ip::IPV6_UNSPECIFIED, 0), gateway);
}

std::expected<void, RouteTableFull> Routes::push(Route route) {
  if (count_ == CAPACITY) return std::unexpected(RouteTableFull{});
  routes_[count_++] = std::move(route);
  return {};
}

std::optional<wire::ip::Address> Routes::lookup(const wire::ip::Address& address, time::Instant now) const {
  if (!address.is_unicast()) usage_error("assertion failed: addr.is_unicast()");
  const Route* best = nullptr;
  for (std::size_t i = 0; i < count_; ++i) {
    const Route& route = *routes_[i];
    // A route still counts at the exact instant it expires.
    if (route.expires_at && *route.expires_at < now) continue;
    if (!route.cidr.contains_addr(address)) continue;
    if (best == nullptr || route.cidr.prefix_len() >= best->cidr.prefix_len()) best = &route;
  }
  if (best == nullptr) return std::nullopt;
  return best->via_router;
}

}  // namespace brastack::iface
