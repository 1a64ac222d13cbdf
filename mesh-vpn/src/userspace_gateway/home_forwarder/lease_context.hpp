#pragma once
// What every task of one lease's forwarder shares: the lease's Home authorization, its
// resolver arrangement, the budget and the lease's share of it, the lease token and the
// lease's two tunnel addresses.

#include <cstdint>
#include <memory>

#include "home_authorization/authorization.hpp"
#include "mesh_vpn/home/admission.hpp"
#include "mesh_vpn/home/policy.hpp"
#include "platform/net/ip.hpp"
#include "platform/runtime/cancellation.hpp"
#include "userspace_gateway/home_budget.hpp"

namespace mesh_vpn::userspace_gateway::home_forwarder {

inline constexpr std::uint16_t VIRTUAL_DNS_PORT = 53;

struct LeaseContext {
  home_authorization::HomeAuthorizationHandle authorization;
  home::EffectiveHomeDns dns;
  home_budget::GatewayResourceBudget budget;
  std::shared_ptr<const home_budget::StackResourceLease> resources;
  platform::runtime::CancellationToken cancel;  // the lease token
  platform::net::IpAddr ipv4;
  platform::net::IpAddr ipv6;

  // The lease's own address of the address's family (ports are not compared).
  bool is_own_address(const platform::net::IpAddr& address) const {
    return address.is_v4() ? address == ipv4 : address == ipv6;
  }
};

// Port 53 of 10.77.0.1 or of fd3a:51c8:92b4::1.
inline bool is_virtual_resolver(const platform::net::SocketAddr& destination) {
  return destination.port == VIRTUAL_DNS_PORT &&
         (destination.ip == home::policy::VIRTUAL_DNS_IPV4 || destination.ip == home::policy::VIRTUAL_DNS_IPV6);
}

// The gateway's IPv4 address on a port other than 53: the host itself, which only native
// host forwarding may reach.
inline bool is_gateway_host_port(const platform::net::SocketAddr& destination) {
  return destination.ip == home::policy::VIRTUAL_DNS_IPV4 && destination.port != VIRTUAL_DNS_PORT;
}

// Whether the session was admitted with the virtual resolver of the destination's family.
inline bool virtual_dns_admitted(const home_authorization::HomeAuthorizationHandle& authorization,
                                 const platform::net::IpAddr& destination) {
  const auto& admitted = authorization.admission().policy.virtual_dns;
  if (!admitted) return false;
  const platform::net::IpAddr wanted =
      destination.is_v4() ? home::policy::VIRTUAL_DNS_IPV4 : home::policy::VIRTUAL_DNS_IPV6;
  for (const auto& address : *admitted) {
    if (address == wanted) return true;
  }
  return false;
}

}  // namespace mesh_vpn::userspace_gateway::home_forwarder
