#pragma once
// The host's Home policy from an inventory: which interface is the home connection, which
// networks behind it are approved and which resolver is the home resolver; and the strict
// check that a stored policy still matches the live machine. No state, no logging: every
// outcome is a value for the caller. The forms without a source read this machine and
// block.

#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "mesh_vpn/error.hpp"
#include "mesh_vpn/home/host_policy.hpp"
#include "mesh_vpn/home_setup/error.hpp"
#include "mesh_vpn/home_setup/interfaces.hpp"
#include "mesh_vpn/home_setup/inventory.hpp"
#include "platform/net/ip.hpp"

namespace mesh_vpn::home_setup {

using home::HostHomePolicy;

// A new policy (generation 1) for the interface that was asked for (by system name or
// label), or the one detection can tell.
std::expected<HostHomePolicy, VpnError> detect_home_policy(const InterfaceSource& source, std::string_view display_name,
                                                           std::optional<std::string_view> requested_interface,
                                                           std::span<const platform::net::IpAddr> dns_servers,
                                                           bool allow_home_internet);
std::expected<HostHomePolicy, VpnError> detect_home_policy(std::string_view display_name,
                                                           std::optional<std::string_view> requested_interface,
                                                           std::span<const platform::net::IpAddr> dns_servers,
                                                           bool allow_home_internet);
// The same on a snapshot taken already; `source` is asked only for the default-route
// interface when nothing else decides.
std::expected<HostHomePolicy, VpnError> detect_home_policy_from_snapshot(
    const InterfaceSource& source, std::string_view display_name, std::optional<std::string_view> requested_interface,
    std::span<const platform::net::IpAddr> dns_servers, bool allow_home_internet, const HomeNetworkSnapshot& snapshot);

// Detects again for an existing policy: keeps its interface while that is eligible and its
// generation while nothing changed (else the generation plus one).
std::expected<HostHomePolicy, VpnError> refresh_home_policy(const InterfaceSource& source,
                                                            const std::optional<HostHomePolicy>& current,
                                                            std::string_view display_name,
                                                            std::span<const platform::net::IpAddr> dns_servers,
                                                            bool allow_home_internet);
std::expected<HostHomePolicy, VpnError> refresh_home_policy(const std::optional<HostHomePolicy>& current,
                                                            std::string_view display_name,
                                                            std::span<const platform::net::IpAddr> dns_servers,
                                                            bool allow_home_internet);

// Whether the policy still holds on these candidates: the first mismatch of policy,
// presence, identity, networks and eligibility.
std::expected<void, HomeSetupError> revalidate_home_policy(const HostHomePolicy& policy,
                                                           std::span<const HomeInterfaceCandidate> candidates);

// Every candidate, eligible or not.
std::expected<std::vector<HomeInterfaceCandidate>, VpnError> available_home_interfaces(const InterfaceSource& source);
std::expected<std::vector<HomeInterfaceCandidate>, VpnError> available_home_interfaces();

// The home resolver of one candidate among the sorted suggestions (never a loopback one).
std::expected<platform::net::SocketAddr, VpnError> home_resolver(std::span<const HomeResolverSuggestion> suggestions,
                                                                 const HomeInterfaceCandidate& candidate);

// Binary search by system name in a list sorted by system name; InterfaceUnavailable when absent.
std::expected<const HomeInterfaceCandidate*, HomeSetupError> interface_named(
    std::span<const HomeInterfaceCandidate> candidates, std::string_view system_name);

}  // namespace mesh_vpn::home_setup
