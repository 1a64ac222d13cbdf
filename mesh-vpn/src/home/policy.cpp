#include "mesh_vpn/home/policy.hpp"

#include <algorithm>
#include <array>

namespace mesh_vpn::home::policy {

namespace {

using platform::net::AddressValue;
using platform::net::IpAddr;
using platform::net::IpNet;

constexpr AddressValue HOME_NETWORK_MAX_IPV4_ADDRESSES = AddressValue{1} << 24;
constexpr AddressValue HOME_NETWORK_MAX_IPV6_ADDRESSES = AddressValue{1} << 96;
constexpr unsigned HOME_NETWORK_MIN_IPV4_PREFIX = 8;
constexpr unsigned HOME_NETWORK_MIN_IPV6_PREFIX = 32;

VpnError policy_config_error(std::string_view text) { return VpnError::config(std::string(text)); }
VpnError policy_protocol_error(std::string_view label, std::string_view suffix) {
  return VpnError::protocol(std::string(label) + std::string(suffix));
}

AddressValue saturating_add(AddressValue a, AddressValue b) {
  const AddressValue sum = a + b;
  return sum < a ? ~AddressValue{0} : sum;
}

// Whether the summed address counts exceed a home network, per family.
bool wider_than_home_network(std::span<const IpNet> networks) {
  AddressValue v4 = 0;
  AddressValue v6 = 0;
  for (const IpNet& network : networks) {
    AddressValue& sum = network.address().is_v4() ? v4 : v6;
    sum = saturating_add(sum, network.address_count());
  }
  return v4 > HOME_NETWORK_MAX_IPV4_ADDRESSES || v6 > HOME_NETWORK_MAX_IPV6_ADDRESSES;
}

bool is_multicast(IpAddr address) {
  return address.is_v4() ? (address.v4_bits() >> 28) == 0xE : (address.value() >> 120) == 0xFF;
}

bool is_unspecified(IpAddr address) { return address.value() == 0; }

bool is_loopback(IpAddr address) {
  return address.is_v4() ? (address.v4_bits() >> 24) == 127 : address.value() == 1;
}

bool contains_both(const std::set<IpNet>& routes, const IpNet& a, const IpNet& b) {
  return routes.contains(a) && routes.contains(b);
}

bool is_virtual_dns_pair(const std::vector<IpAddr>& addresses) {
  return addresses.size() == 2 && addresses[0] == VIRTUAL_DNS_IPV4 && addresses[1] == VIRTUAL_DNS_IPV6;
}

const AddressRanges& build_vpn_ranges() {
  static const AddressRanges ranges = [] {
    const std::array<IpNet, 2> networks = {
        IpNet(IpAddr::v4(10, 77, 0, 0), 24),
        IpNet(IpAddr::v6_groups({0xfd3a, 0x51c8, 0x92b4, 0, 0, 0, 0, 0}), 64),
    };
    return AddressRanges::from_networks(networks);
  }();
  return ranges;
}

const AddressRanges& build_reserved_home_ranges() {
  static const AddressRanges ranges = [] {
    const std::array<IpNet, 9> networks = {
        IpNet(IpAddr::v4(0, 0, 0, 0), 8),
        IpNet(IpAddr::v4(127, 0, 0, 0), 8),
        IpNet(IpAddr::v4(169, 254, 0, 0), 16),
        IpNet(IpAddr::v4(224, 0, 0, 0), 4),
        IpNet(IpAddr::v4(240, 0, 0, 0), 4),
        IpNet(IpAddr::v6_groups({}), 128),
        IpNet(IpAddr::v6_groups({0, 0, 0, 0, 0, 0, 0, 1}), 128),
        IpNet(IpAddr::v6_groups({0xfe80, 0, 0, 0, 0, 0, 0, 0}), 10),
        IpNet(IpAddr::v6_groups({0xff00, 0, 0, 0, 0, 0, 0, 0}), 8),
    };
    return AddressRanges::from_networks(networks);
  }();
  return ranges;
}

// The fallback resolvers of HostFallback DNS: 1 to 64, usable, no repeats.
std::expected<void, VpnError> validate_fallback_resolvers(
    std::span<const platform::net::SocketAddr> resolvers) {
  if (resolvers.empty() || resolvers.size() > FALLBACK_RESOLVERS_MAX) {
    return std::unexpected(VpnError::protocol("Home fallback DNS resolver set is invalid"));
  }
  for (std::size_t i = 0; i < resolvers.size(); ++i) {
    const platform::net::SocketAddr& resolver = resolvers[i];
    if (resolver.port == 0 || is_unspecified(resolver.ip) || is_multicast(resolver.ip)) {
      return std::unexpected(policy_config_error("Home resolver address requires explicit valid scope"));
    }
    if (std::find(resolvers.begin(), resolvers.begin() + static_cast<std::ptrdiff_t>(i), resolver) !=
        resolvers.begin() + static_cast<std::ptrdiff_t>(i)) {
      return std::unexpected(VpnError::protocol("Home fallback DNS resolvers contain duplicates"));
    }
  }
  return {};
}

std::expected<void, VpnError> validate_dns_and_mode(const HomeAdmittedPolicy& policy) {
  const auto& dns = policy.virtual_dns_list();
  switch (policy.dns) {
    case HomeDnsPolicyKind::StrictHome:
      break;
    case HomeDnsPolicyKind::CurrentNetwork:
      if (policy.mode != HomeConnectionMode::HomeOnly) {
        return std::unexpected(VpnError::protocol("Home mode and DNS policy are inconsistent"));
      }
      if (!dns.empty()) return std::unexpected(VpnError::protocol("current-network DNS cannot have tunnel endpoints"));
      return {};
    case HomeDnsPolicyKind::HostFallback:
      if (policy.mode != HomeConnectionMode::HomeInternet) {
        return std::unexpected(VpnError::protocol("Home mode and DNS policy are inconsistent"));
      }
      break;
  }
  if (!is_virtual_dns_pair(dns)) return std::unexpected(VpnError::protocol("Home virtual DNS endpoints are invalid"));
  return {};
}

}  // namespace

const AddressRanges& vpn_ranges() { return build_vpn_ranges(); }
const AddressRanges& reserved_home_ranges() { return build_reserved_home_ranges(); }

bool home_address_is_reserved(IpAddr address) {
  return reserved_home_ranges().contains(address) || vpn_ranges().contains(address);
}

std::expected<AddressRanges, VpnError> current_network_ranges(std::span<const IpNet> networks) {
  if (networks.size() > CURRENT_NETWORKS_MAX) {
    return std::unexpected(VpnError::protocol("current networks exceed the route limit"));
  }
  for (const IpNet& network : networks) {
    if (!network.is_canonical() || network.prefix() == 0) {
      return std::unexpected(VpnError::protocol("current networks contain a noncanonical or default route"));
    }
  }
  return AddressRanges::from_networks(networks);
}

std::expected<void, VpnError> validate_resolver(const platform::net::SocketAddr& resolver,
                                                bool loopback_accepted) {
  const IpAddr address = resolver.ip;
  if (resolver.port == 0 || is_unspecified(address) || is_multicast(address) ||
      (is_loopback(address) && !loopback_accepted)) {
    return std::unexpected(policy_config_error("Home resolver address requires explicit valid scope"));
  }
  return {};
}

std::expected<std::set<IpNet>, VpnError> validate_routes(std::string_view label, std::span<const IpNet> routes,
                                                         std::size_t limit, bool default_routes_allowed) {
  if (routes.size() > limit) return std::unexpected(policy_protocol_error(label, " exceed the route limit"));
  std::set<IpNet> seen;
  for (const IpNet& route : routes) {
    if (!route.is_canonical()) return std::unexpected(policy_protocol_error(label, " contain a noncanonical route"));
    if (!default_routes_allowed && route.prefix() == 0) {
      return std::unexpected(policy_protocol_error(label, " contain a default route"));
    }
    if (!seen.insert(route).second) return std::unexpected(policy_protocol_error(label, " contain duplicate routes"));
  }
  if (address_ranges::networks_overlap(routes)) {
    return std::unexpected(policy_protocol_error(label, " contain overlapping routes"));
  }
  return seen;
}

std::expected<void, VpnError> validate_home_approved_network(const IpNet& network) {
  if (!network.is_canonical() || network.prefix() == 0) {
    return std::unexpected(policy_config_error("Home approved network is not a canonical bounded route"));
  }
  if (reserved_home_ranges().intersects_network(network)) {
    return std::unexpected(policy_config_error("Home approved network overlaps reserved address space"));
  }
  if (vpn_ranges().intersects_network(network)) {
    return std::unexpected(policy_config_error("Home approved network overlaps the VPN address space"));
  }
  const unsigned min_prefix = network.address().is_v4() ? HOME_NETWORK_MIN_IPV4_PREFIX : HOME_NETWORK_MIN_IPV6_PREFIX;
  if (network.prefix() < min_prefix) {
    return std::unexpected(policy_config_error("Home approved network is wider than a home network"));
  }
  return {};
}

std::expected<void, VpnError> validate_home_route_environment(const HostHomePolicy& policy,
                                                             const HomeRouteEnvironment& environment) {
  auto current = current_network_ranges(environment.current_networks);
  if (!current) return std::unexpected(std::move(current.error()));
  std::vector<AddressSpan> endpoint_spans;
  for (const auto& list : environment.protected_endpoints) {
    for (IpAddr address : list) endpoint_spans.push_back(AddressSpan::address(address));
  }
  const AddressRanges endpoints = AddressRanges::from_spans(std::move(endpoint_spans));
  for (const IpNet& network : policy.approved_networks) {
    if (auto valid = validate_home_approved_network(network); !valid) return valid;
    if (current->intersects_network(network)) {
      return std::unexpected(policy_config_error("Home approved network overlaps the client's current network"));
    }
    if (endpoints.intersects_network(network)) {
      return std::unexpected(policy_config_error("Home approved network contains a protected transport endpoint"));
    }
  }
  return {};
}

std::expected<void, VpnError> validate_host_policy(const HostHomePolicy& policy) {
  if (auto valid = validate_display_name(policy.display_name); !valid) return valid;
  if (auto valid = policy.selected_interface.validate(); !valid) return valid;
  auto routes = validate_routes("Home approved networks", policy.approved_networks, APPROVED_NETWORKS_MAX, false);
  if (!routes) return std::unexpected(std::move(routes.error()));
  if (policy.approved_networks.empty()) {
    return std::unexpected(policy_config_error("Home policy requires an approved network"));
  }
  if (wider_than_home_network(policy.approved_networks)) {
    return std::unexpected(policy_config_error("Home approved networks are wider than a home network"));
  }
  if (auto valid = validate_resolver(policy.strict_resolver, policy.loopback_resolver_explicitly_accepted); !valid) {
    return valid;
  }
  return validate_home_route_environment(policy, HomeRouteEnvironment{});
}

std::expected<HostHomePolicy, VpnError> build_home_policy(const HomeSetupDraft& draft,
                                                          std::vector<IpNet> approved_networks,
                                                          std::uint64_t previous_generation) {
  auto generation = previous_generation == 0 ? HomePolicyGeneration::create(1)
                                             : HomePolicyGeneration::create(previous_generation).value().next();
  if (!generation) return std::unexpected(std::move(generation.error()));
  HostHomePolicy policy{
      .display_name = draft.display_name,
      .generation = *generation,
      .selected_interface = draft.selected_interface,
      .approved_networks = std::move(approved_networks),
      .allow_home_internet = draft.allow_home_internet,
      .strict_resolver = draft.strict_resolver,
      .loopback_resolver_explicitly_accepted = draft.loopback_resolver_explicitly_accepted,
  };
  if (auto valid = validate_host_policy(policy); !valid) return std::unexpected(std::move(valid.error()));
  return policy;
}

std::expected<std::pair<EffectiveHomeDns, HomeAdmittedPolicy>, VpnError> derive(
    const HostHomePolicy& policy, HomeConnectionMode mode, bool strict_dns,
    std::span<const platform::net::SocketAddr> fallback_resolvers, HomeResolverTransport transport) {
  if (auto valid = validate_host_policy(policy); !valid) return std::unexpected(std::move(valid.error()));
  if (mode == HomeConnectionMode::HomeInternet && !policy.allow_home_internet) {
    return std::unexpected(VpnError::protocol("Home host does not allow internet forwarding"));
  }
  EffectiveHomeDns effective;
  HomeDnsPolicyKind kind = HomeDnsPolicyKind::StrictHome;
  if (strict_dns) {
    effective.kind = StrictHomeDns{policy.strict_resolver, transport};
  } else if (mode == HomeConnectionMode::HomeInternet) {
    if (auto valid = validate_fallback_resolvers(fallback_resolvers); !valid) return std::unexpected(valid.error());
    effective.kind = HostFallbackDns{std::make_shared<const std::vector<platform::net::SocketAddr>>(
        fallback_resolvers.begin(), fallback_resolvers.end())};
    kind = HomeDnsPolicyKind::HostFallback;
  } else {
    effective.kind = CurrentNetworkDns{};
    kind = HomeDnsPolicyKind::CurrentNetwork;
  }
  const bool virtual_resolver = kind != HomeDnsPolicyKind::CurrentNetwork;

  std::vector<IpNet> routes;
  std::vector<IpNet> home_networks;
  if (mode == HomeConnectionMode::HomeInternet) {
    routes = {DEFAULT_IPV4_ROUTE, DEFAULT_IPV6_ROUTE};
    home_networks = policy.approved_networks;
  } else {
    routes = policy.approved_networks;
    if (virtual_resolver) {
      routes.push_back(VIRTUAL_DNS_IPV4_ROUTE);
      routes.push_back(VIRTUAL_DNS_IPV6_ROUTE);
    }
  }
  if (auto valid = validate_routes("Home admitted routes", routes, ADMITTED_ROUTES_MAX, true); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  std::vector<IpAddr> virtual_dns;
  if (virtual_resolver) virtual_dns = {VIRTUAL_DNS_IPV4, VIRTUAL_DNS_IPV6};
  HomeAdmittedPolicy admitted{
      .routes = share_networks(std::move(routes)),
      .home_networks = share_networks(std::move(home_networks)),
      .virtual_dns = share_addresses(std::move(virtual_dns)),
      .route_index = {},
      .generation = policy.generation,
      .dns = kind,
      .mode = mode,
  };
  if (auto valid = validate_admitted_policy(admitted); !valid) return std::unexpected(std::move(valid.error()));
  return std::pair{std::move(effective), std::move(admitted)};
}

std::expected<void, VpnError> validate_bounded_home_scope(std::string_view label, std::span<const IpNet> networks) {
  if (networks.empty() || networks.size() > APPROVED_NETWORKS_MAX) {
    return std::unexpected(policy_protocol_error(label, " policy requires a bounded home scope"));
  }
  const std::string scope_label = std::string(label) + " scope";
  if (auto valid = validate_routes(scope_label, networks, APPROVED_NETWORKS_MAX, false); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  for (const IpNet& network : networks) {
    if (reserved_home_ranges().intersects_network(network) || vpn_ranges().intersects_network(network)) {
      return std::unexpected(policy_protocol_error(label, " scope overlaps reserved address space"));
    }
  }
  if (wider_than_home_network(networks)) {
    return std::unexpected(policy_protocol_error(label, " scope is wider than a home network"));
  }
  return {};
}

std::vector<IpNet> home_only_scope(const HomeAdmittedPolicy& policy) {
  std::vector<IpNet> scope;
  for (const IpNet& route : policy.route_list()) {
    const bool host_route = route == VIRTUAL_DNS_IPV4_ROUTE || route == VIRTUAL_DNS_IPV6_ROUTE;
    if (policy.dns == HomeDnsPolicyKind::StrictHome && host_route) continue;
    scope.push_back(route);
  }
  return scope;
}

std::expected<void, VpnError> validate_home_only_scope(const HomeAdmittedPolicy& policy,
                                                       const std::set<IpNet>& routes) {
  if (auto valid = validate_bounded_home_scope("Home-only", home_only_scope(policy)); !valid) return valid;
  if (policy.dns == HomeDnsPolicyKind::StrictHome &&
      !contains_both(routes, VIRTUAL_DNS_IPV4_ROUTE, VIRTUAL_DNS_IPV6_ROUTE)) {
    return std::unexpected(VpnError::protocol("strict Home-only policy lacks virtual DNS host routes"));
  }
  return {};
}

std::expected<void, VpnError> validate_admitted_policy(const HomeAdmittedPolicy& policy) {
  auto routes = validate_routes("Home admitted routes", policy.route_list(), ADMITTED_ROUTES_MAX, true);
  if (!routes) return std::unexpected(std::move(routes.error()));
  if (auto valid = validate_dns_and_mode(policy); !valid) return valid;
  if (policy.mode == HomeConnectionMode::HomeInternet) {
    if (!contains_both(*routes, DEFAULT_IPV4_ROUTE, DEFAULT_IPV6_ROUTE)) {
      return std::unexpected(VpnError::protocol("Home internet policy requires both default routes"));
    }
    if (auto valid = validate_bounded_home_scope("Home internet", policy.home_network_list()); !valid) return valid;
  } else {
    if (routes->contains(DEFAULT_IPV4_ROUTE) || routes->contains(DEFAULT_IPV6_ROUTE)) {
      return std::unexpected(VpnError::protocol("Home-only policy cannot contain a default route"));
    }
    if (!policy.home_network_list().empty()) {
      return std::unexpected(VpnError::protocol("Home-only policy cannot carry separate home networks"));
    }
    if (auto valid = validate_home_only_scope(policy, *routes); !valid) return valid;
  }
  policy.route_index.build(policy.routes);
  return {};
}

}  // namespace mesh_vpn::home::policy
