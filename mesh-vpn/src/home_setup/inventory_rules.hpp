#pragma once
// The inventory's rules over any interface list: which interfaces become candidates, their
// networks and addresses, the resolver suggestions and their order. Every bound fails the
// whole inventory; lists are never truncated.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "mesh_vpn/home_setup/error.hpp"
#include "mesh_vpn/home_setup/interfaces.hpp"
#include "mesh_vpn/home_setup/inventory.hpp"
#include "platform/net/ip.hpp"

namespace mesh_vpn::home_setup {

// Whether an interface is home hardware (a wired or wireless interface of the machine).
using HardwareTest = std::function<bool(const SystemInterface&)>;

namespace inventory {

struct InterfaceNetworks {
  std::vector<platform::net::IpNet> networks;
  std::vector<platform::net::IpAddr> addresses;
};

// The candidates of the home hardware among the interfaces, sorted by system name (bytes).
std::expected<std::vector<HomeInterfaceCandidate>, HomeSetupError> collect_candidates(
    std::span<const SystemInterface> interfaces, const HardwareTest& is_home_hardware);

// The usable addresses of an interface and its connected networks (sorted, without
// duplicates, host networks inside a broader one left out).
std::expected<InterfaceNetworks, HomeSetupError> interface_networks(const SystemInterface& interface);

// Appends the DNS servers of the eligible candidates' interfaces, in the interface list's order.
std::expected<void, HomeSetupError> collect_interface_resolvers(std::span<const HomeInterfaceCandidate> candidates,
                                                                std::span<const SystemInterface> interfaces,
                                                                std::vector<HomeResolverSuggestion>& suggestions);

// Appends the name servers of a resolver file; a missing file, or one that is not a regular
// file, adds nothing.
std::expected<void, HomeSetupError> read_resolver_file(const std::filesystem::path& path, HomeResolverSource source,
                                                       std::vector<HomeResolverSuggestion>& suggestions);
// The same over the file's content.
std::expected<void, HomeSetupError> read_resolver_text(std::string_view content, HomeResolverSource source,
                                                       std::vector<HomeResolverSuggestion>& suggestions);

// Appends one suggestion; addresses that cannot be a unicast resolver and duplicates are
// dropped without error.
std::expected<void, HomeSetupError> push_resolver(std::vector<HomeResolverSuggestion>& suggestions,
                                                  platform::net::IpAddr address, HomeResolverSource source,
                                                  std::optional<std::string_view> interface);

// Stable sort by (loopback, source, address).
void sort_resolvers(std::vector<HomeResolverSuggestion>& suggestions);

// 127.0.0.0/8 or ::1.
bool is_loopback(platform::net::IpAddr address);

}  // namespace inventory

}  // namespace mesh_vpn::home_setup
