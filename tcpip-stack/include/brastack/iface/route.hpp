#pragma once
// The interface's route table: at most two routes, in insertion order. The stack holds the
// IPv4 and the IPv6 default route.

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>

#include "brastack/time.hpp"
#include "brastack/wire/ip.hpp"

namespace brastack::iface {

struct Route {
  wire::ip::Cidr cidr;
  wire::ip::Address via_router;
  std::optional<time::Instant> preferred_until;
  std::optional<time::Instant> expires_at;
};

struct RouteTableFull {};
// "Route table full"
std::string_view to_string(RouteTableFull);
// "RouteTableFull"
std::string_view debug_string(RouteTableFull);

class Routes {
 public:
  static constexpr std::size_t CAPACITY = 2;

  // Replaces the default route of the gateway's family; the replaced route, if any.
  std::expected<std::optional<Route>, RouteTableFull> add_default_ipv4_route(wire::ip::Ipv4Address gateway);
  std::expected<std::optional<Route>, RouteTableFull> add_default_ipv6_route(wire::ip::Ipv6Address gateway);
  // The router of the longest matching route that has not expired; the later route wins a
  // tie. A non-unicast address is a usage error.
  std::optional<wire::ip::Address> lookup(const wire::ip::Address& address, time::Instant now) const;

  // For tests: any route.
  std::expected<void, RouteTableFull> push(Route route);
  std::size_t size() const noexcept { return count_; }

 private:
  std::expected<std::optional<Route>, RouteTableFull> replace_default(const wire::ip::Cidr& cidr,
                                                                      wire::ip::Address gateway);

  std::array<std::optional<Route>, CAPACITY> routes_{};
  std::size_t count_ = 0;
};

}  // namespace brastack::iface
