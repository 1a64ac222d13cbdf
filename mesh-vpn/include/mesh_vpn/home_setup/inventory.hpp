#pragma once
// What the inventory of the machine's network finds: the interfaces that could carry the
// home network and the DNS resolvers the system knows, with the bounds of one inventory.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mesh_vpn/home/interface_candidate.hpp"
#include "platform/net/ip.hpp"

namespace mesh_vpn::home_setup {

using home::HomeInterfaceCandidate;

inline constexpr std::size_t HOME_INTERFACES_MAX = 16;
inline constexpr std::size_t INVENTORY_ADDRESSES_MAX = 32;  // per interface and in all
inline constexpr std::size_t INVENTORY_NETWORKS_MAX = 64;   // per interface and in all
// An eligible interface leaves room for the two resolver host routes of an admitted policy.
inline constexpr std::size_t ELIGIBLE_NETWORKS_MAX = 62;
inline constexpr std::size_t RESOLVER_SUGGESTIONS_MAX = 32;
inline constexpr std::size_t RESOLVER_FILE_MAX_BYTES = 65'536;
inline constexpr std::uint16_t DNS_PORT = 53;

// In sort order.
enum class HomeResolverSource : std::uint8_t { InterfaceDns, ResolverFile };

struct HomeResolverSuggestion {
  std::optional<std::string> interface;  // the reporting interface; none from the resolver file
  platform::net::SocketAddr address;     // port 53
  HomeResolverSource source = HomeResolverSource::InterfaceDns;
  bool loopback = false;
  friend bool operator==(const HomeResolverSuggestion&, const HomeResolverSuggestion&) = default;
};

struct HomeNetworkSnapshot {
  std::vector<HomeInterfaceCandidate> candidates;  // sorted by system name
  std::vector<HomeResolverSuggestion> resolvers;   // sorted by (loopback, source, address)
};

}  // namespace mesh_vpn::home_setup
