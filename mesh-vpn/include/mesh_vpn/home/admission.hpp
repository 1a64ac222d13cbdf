#pragma once
// The records of one Home admission: the client's request, the policy admitted for it with
// its DNS arrangement, and the granted admission that the host's acceptance carries.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "mesh_vpn/home/access_password.hpp"
#include "mesh_vpn/home/ids.hpp"
#include "mesh_vpn/home/route_index.hpp"
#include "mesh_vpn/home_types.hpp"
#include "platform/net/ip.hpp"

namespace mesh_vpn::home {

using SharedAddresses = std::shared_ptr<const std::vector<platform::net::IpAddr>>;

SharedNetworks share_networks(std::vector<platform::net::IpNet> networks);
SharedAddresses share_addresses(std::vector<platform::net::IpAddr> addresses);

struct HomeConnectRequest {
  std::uint16_t version = 0;
  std::uint64_t supported_capabilities = 0;
  std::uint64_t required_capabilities = 0;
  HomeAttemptId attempt_id;
  HomeAdmissionOperation operation = HomeAdmissionOperation::Initial;
  HomeConnectionMode mode = HomeConnectionMode::HomeOnly;
  bool strict_dns = false;
  std::optional<HomeSessionId> session_id = std::nullopt;
  std::optional<HomePolicyGeneration> known_policy_generation = std::nullopt;  // 0 on the wire
  std::optional<HomeAccessPassword> access_password = std::nullopt;
  bool sharing_hidden = false;
  std::uint64_t directory_revision = 0;
  friend bool operator==(const HomeConnectRequest&, const HomeConnectRequest&) = default;
};

// Where an admitted client may send packets and how it resolves names. Copies share the
// three lists and a built route index.
struct HomeAdmittedPolicy {
  SharedNetworks routes;
  SharedNetworks home_networks;  // HomeInternet only
  SharedAddresses virtual_dns;
  HomeRouteIndex route_index;
  HomePolicyGeneration generation;
  HomeDnsPolicyKind dns = HomeDnsPolicyKind::StrictHome;
  HomeConnectionMode mode = HomeConnectionMode::HomeOnly;

  const std::vector<platform::net::IpNet>& route_list() const;
  const std::vector<platform::net::IpNet>& home_network_list() const;
  const std::vector<platform::net::IpAddr>& virtual_dns_list() const;
  bool routes_contain(platform::net::IpAddr address) const { return route_index.contains(routes, address); }

  // Equal contents (the route index is a cache and does not count).
  friend bool operator==(const HomeAdmittedPolicy& a, const HomeAdmittedPolicy& b);
};

// The resolver arrangements admitted with a policy.
struct StrictHomeDns {
  platform::net::SocketAddr resolver;
  HomeResolverTransport transport = HomeResolverTransport::UdpAndTcp;
  friend bool operator==(const StrictHomeDns&, const StrictHomeDns&) = default;
};
struct CurrentNetworkDns {
  friend bool operator==(const CurrentNetworkDns&, const CurrentNetworkDns&) = default;
};
struct HostFallbackDns {
  std::shared_ptr<const std::vector<platform::net::SocketAddr>> resolvers;
  friend bool operator==(const HostFallbackDns& a, const HostFallbackDns& b) {
    return a.resolvers && b.resolvers ? *a.resolvers == *b.resolvers : a.resolvers == b.resolvers;
  }
};
struct EffectiveHomeDns {
  std::variant<StrictHomeDns, CurrentNetworkDns, HostFallbackDns> kind;
  friend bool operator==(const EffectiveHomeDns&, const EffectiveHomeDns&) = default;
};

struct HomeAdmission {
  std::optional<std::string> host_name;
  HomeAdmittedPolicy policy;
  HomeSessionId session_id;
  HomeAttemptId attempt_id;
  platform::net::IpAddr tunnel_ipv6;
  platform::net::IpAddr tunnel_ip;
  bool directory_available = false;
  friend bool operator==(const HomeAdmission&, const HomeAdmission&) = default;
};

}  // namespace mesh_vpn::home
