#pragma once
// What a Home client may reach: the address space no Home traffic touches, the check and
// the building of the host's policy, the derivation of the policy admitted for one client
// request, and the consistency check of an admitted policy, which both ends of the control
// codec run.

#include <array>
#include <expected>
#include <set>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "mesh_vpn/error.hpp"
#include "mesh_vpn/home/address_ranges.hpp"
#include "mesh_vpn/home/admission.hpp"
#include "mesh_vpn/home/host_policy.hpp"

namespace mesh_vpn::home::policy {

inline constexpr std::size_t ADMITTED_ROUTES_MAX = 64;
inline constexpr std::size_t APPROVED_NETWORKS_MAX = 62;  // plus the 2 resolver host routes make 64
inline constexpr std::size_t CURRENT_NETWORKS_MAX = 64;
inline constexpr std::size_t FALLBACK_RESOLVERS_MAX = 64;

inline constexpr platform::net::IpAddr VIRTUAL_DNS_IPV4 = platform::net::IpAddr::v4(10, 77, 0, 1);
inline constexpr platform::net::IpAddr VIRTUAL_DNS_IPV6 =
    platform::net::IpAddr::v6_groups({0xfd3a, 0x51c8, 0x92b4, 0, 0, 0, 0, 1});
inline constexpr platform::net::IpNet VIRTUAL_DNS_IPV4_ROUTE{VIRTUAL_DNS_IPV4, 32};
inline constexpr platform::net::IpNet VIRTUAL_DNS_IPV6_ROUTE{VIRTUAL_DNS_IPV6, 128};
inline constexpr platform::net::IpNet DEFAULT_IPV4_ROUTE{platform::net::IpAddr::v4(0), 0};
inline constexpr platform::net::IpNet DEFAULT_IPV6_ROUTE{platform::net::IpAddr::v6_groups({}), 0};

// The VPN's own address space: 10.77.0.0/24 and fd3a:51c8:92b4::/64.
const AddressRanges& vpn_ranges();
// The nine networks Home traffic never targets (this network, loopback, link-local,
// multicast, reserved and the IPv6 unspecified address, of both families).
const AddressRanges& reserved_home_ranges();

// True for an address in the reserved ranges or in the VPN's own ranges.
bool home_address_is_reserved(platform::net::IpAddr address);

// The ranges of a client's current networks: at most 64, each canonical and not a default
// route (VpnError::Protocol otherwise).
std::expected<AddressRanges, VpnError> current_network_ranges(std::span<const platform::net::IpNet> networks);

// What a client's surroundings forbid for approved networks.
struct HomeRouteEnvironment {
  std::vector<platform::net::IpNet> current_networks;
  // Addresses of transport endpoints that no approved network may contain; the two lists
  // are treated alike.
  std::array<std::vector<platform::net::IpAddr>, 2> protected_endpoints;
};

std::expected<void, VpnError> validate_resolver(const platform::net::SocketAddr& resolver,
                                                bool loopback_accepted);
// The networks as a set, or VpnError::Protocol whose text is `label` with a fixed suffix.
std::expected<std::set<platform::net::IpNet>, VpnError> validate_routes(
    std::string_view label, std::span<const platform::net::IpNet> routes, std::size_t limit,
    bool default_routes_allowed);
std::expected<void, VpnError> validate_home_approved_network(const platform::net::IpNet& network);
std::expected<void, VpnError> validate_home_route_environment(const HostHomePolicy& policy,
                                                             const HomeRouteEnvironment& environment);
std::expected<void, VpnError> validate_host_policy(const HostHomePolicy& policy);

// A validated policy from a detected draft; generation 1 when the previous one is 0 (none).
std::expected<HostHomePolicy, VpnError> build_home_policy(const HomeSetupDraft& draft,
                                                          std::vector<platform::net::IpNet> approved_networks,
                                                          std::uint64_t previous_generation);

// The DNS arrangement and the policy admitted for one request.
std::expected<std::pair<EffectiveHomeDns, HomeAdmittedPolicy>, VpnError> derive(
    const HostHomePolicy& policy, HomeConnectionMode mode, bool strict_dns,
    std::span<const platform::net::SocketAddr> fallback_resolvers, HomeResolverTransport transport);

std::expected<void, VpnError> validate_bounded_home_scope(std::string_view label,
                                                          std::span<const platform::net::IpNet> networks);
// The routes without the two resolver host routes when the DNS kind is StrictHome.
std::vector<platform::net::IpNet> home_only_scope(const HomeAdmittedPolicy& policy);
std::expected<void, VpnError> validate_home_only_scope(const HomeAdmittedPolicy& policy,
                                                       const std::set<platform::net::IpNet>& routes);
// Internal consistency; on success the policy's route index is built.
std::expected<void, VpnError> validate_admitted_policy(const HomeAdmittedPolicy& policy);

}  // namespace mesh_vpn::home::policy
