#pragma once
// The interface that Home multicast DNS may use: the policy's home interface with its index
// and source addresses, re-derived from the live interfaces after every interface change
// and kept in the shared inventory between changes.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "mesh_vpn/home/host_policy.hpp"
#include "mesh_vpn/home_setup/error.hpp"
#include "mesh_vpn/home_setup/interfaces.hpp"
#include "mesh_vpn/home_setup/inventory.hpp"
#include "mesh_vpn/home_setup/inventory_state.hpp"
#include "platform/net/ip.hpp"
#include "platform/runtime/task.hpp"

namespace mesh_vpn::home_setup {

// An IPv6 socket address with its flow label and scope.
struct ScopedIpv6Address {
  platform::net::IpAddr address;
  std::uint16_t port = 0;
  std::uint32_t flow_label = 0;
  std::uint32_t scope_id = 0;
  friend bool operator==(const ScopedIpv6Address&, const ScopedIpv6Address&) = default;
};

struct HomeMdnsInterface {
  // The first IPv6 address the system lists that is not ::, ::1 or multicast (link-local
  // counts), port 0, scope = the interface index.
  std::optional<ScopedIpv6Address> ipv6;
  std::uint32_t index = 0;  // never 0
  // The lowest usable IPv4 address of the candidate.
  std::optional<platform::net::IpAddr> ipv4;
  friend bool operator==(const HomeMdnsInterface&, const HomeMdnsInterface&) = default;
};

// By system name: one entry per eligible candidate whose live interface still matches it.
using HomeMdnsInterfaces = std::map<std::string, HomeMdnsInterface, std::less<>>;

namespace mdns_scope {

// The records of the eligible candidates from a fresh interface list; blocking. Any
// eligible interface that changed since the candidates were taken fails it for all.
std::expected<HomeMdnsInterfaces, HomeSetupError> inspect(const InterfaceSource& source,
                                                          std::span<const HomeInterfaceCandidate> candidates);

// The record of the policy's home interface, under the inventory's lock.
platform::runtime::Task<std::expected<HomeMdnsInterface, HomeSetupError>> current(SharedHomeInventory& inventory,
                                                                                  home::HostHomePolicy policy);
// The same on the process's inventory.
platform::runtime::Task<std::expected<HomeMdnsInterface, HomeSetupError>> current(home::HostHomePolicy policy);

}  // namespace mdns_scope

}  // namespace mesh_vpn::home_setup
