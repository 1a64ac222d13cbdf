#pragma once
// What every task of one lease's forwarder shares: the lease's Home authorization, its
// resolver arrangement, the budget and the lease's share of it, the lease token, the lease's
// two tunnel addresses, and what bounds the descriptors its flows hold on the host.

#include <cstdint>
#include <memory>

#include "home_authorization/authorization.hpp"
#include "mesh_vpn/home/admission.hpp"
#include "mesh_vpn/home/policy.hpp"
#include "platform/net/ip.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/join_set.hpp"
#include "userspace_gateway/home_budget.hpp"
#include "userspace_gateway/home_dns/waits.hpp"
#include "userspace_gateway/lease_flows.hpp"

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
  // What the lease's flows hold on the host side: places for no more host connections than
  // its stack may hold device connections, its account at the devices' descriptor gate, the
  // lease token, and the limits of the lines its device can cause.
  std::shared_ptr<LeaseFlows> flows;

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

// The next task of the set to end; never while the set is empty, so that a wait on it stays
// out of the race until there is something to reap.
template <class T>
platform::runtime::Task<std::optional<std::expected<T, platform::runtime::JoinError>>> next_ended(
    platform::runtime::JoinSet<T>& tasks) {
  if (tasks.empty()) {
    const home_dns::NeverReady never;
    co_await never;
  }
  auto joined = co_await tasks.join_next();
  co_return joined;
}

}  // namespace mesh_vpn::userspace_gateway::home_forwarder
