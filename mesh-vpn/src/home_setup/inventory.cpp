/*
 * Turns a raw interface list into sorted home candidates. Each interface that passes the hardware
 * tests has its addresses filtered and reduced to connected networks, then gets a label, a
 * selection and an eligibility flag. Unusable addresses are dropped silently, while an exceeded
 * bound fails the whole call. The sorted results are what the binary searches in detection rely
 * on.
 */
#include "home_setup/inventory_rules.hpp"

#include <algorithm>

#include "mesh_vpn/home/address_ranges.hpp"
#include "mesh_vpn/home/policy.hpp"

namespace mesh_vpn::home_setup::inventory {

namespace candidates_detail {

using platform::net::IpAddr;
using platform::net::IpNet;

// Addresses that never make a connected network: unspecified, broadcast, loopback,
// link-local and multicast.
bool skipped_ipv4(IpAddr address) {
  const std::uint32_t bits = address.v4_bits();
  // The shifts keep just the network part: the top 8 bits equal to 127 are loopback, the top 16
  // equal to 0xA9FE are 169.254/16, and the top 4 equal to 0xE cover 224 to 239.
  return bits == 0 || bits == 0xFFFF'FFFFu || (bits >> 24) == 127 || (bits >> 16) == 0xA9FE || (bits >> 28) == 0xE;
}

bool skipped_ipv6(IpAddr address) {
  const platform::net::AddressValue value = address.value();
  // Shifting by 118 leaves the top 10 of 128 bits, and 0xFE80 >> 6 is those same bits, 0x3FA. So
  // everything from fe80 to febf counts as link-local, not just fe80.
  return value == 0 || value == 1 || (value >> 120) == 0xFF || (value >> 118) == (0xFE80 >> 6);
}

bool is_host_network(const IpNet& network) { return network.prefix() == network.address().bit_width(); }

bool valid_hardware_address(const std::optional<HardwareAddress>& address) {
  if (!address) return false;
  const bool all_zero = std::all_of(address->begin(), address->end(), [](std::uint8_t b) { return b == 0; });
  // The lowest bit of the first byte marks a group address, which cannot identify one device: 01
  // is refused, 02 is accepted.
  return !all_zero && ((*address)[0] & 0x01) == 0;
}

// An address is kept only together with a network that passes policy, so a refused network drops
// its address too. Appends to `out`, so one call per family fills the same lists.
void add_usable(const std::vector<InterfaceAddress>& entries, bool v4, InterfaceNetworks& out) {
  for (const InterfaceAddress& entry : entries) {
    if (entry.address.is_v4() != v4) continue;
    if (v4 ? skipped_ipv4(entry.address) : skipped_ipv6(entry.address)) continue;
    const std::optional<IpNet> given = IpNet::make(entry.address, entry.prefix);
    if (!given) continue;
    // Clears the host bits, so two addresses in the same /24 give equal networks that can later be
    // merged.
    const IpNet network = given->trunc();
    if (!home::policy::validate_home_approved_network(network)) continue;
    out.addresses.push_back(entry.address);
    out.networks.push_back(network);
  }
}

// Reads the candidate's selection and networks, so both must be filled in before the call. A
// candidate that fails stays in the list, marked not eligible.
bool eligible(const SystemInterface& interface, const HomeInterfaceCandidate& candidate) {
  return interface.up_and_running() && interface.operational_up && candidate.selection.validate().has_value() &&
         !candidate.networks.empty() && candidate.networks.size() <= ELIGIBLE_NETWORKS_MAX &&
         !home::address_ranges::networks_overlap(candidate.networks);
}

}  // namespace candidates_detail

std::expected<InterfaceNetworks, HomeSetupError> interface_networks(const SystemInterface& interface) {
  using namespace candidates_detail;
  InterfaceNetworks out;
  add_usable(interface.ipv4, true, out);
  add_usable(interface.ipv6, false, out);

  // unique() removes only neighbouring duplicates, so the sort must come first. Sorting the two
  // lists separately also ends any pairing by position between them.
  std::sort(out.addresses.begin(), out.addresses.end());
  out.addresses.erase(std::unique(out.addresses.begin(), out.addresses.end()), out.addresses.end());
  std::sort(out.networks.begin(), out.networks.end());
  out.networks.erase(std::unique(out.networks.begin(), out.networks.end()), out.networks.end());

  // A host network inside a broader network of the same interface is an alias, not a
  // network of its own.
  std::vector<IpNet> broad;
  for (const IpNet& network : out.networks) {
    // Host networks stay out of the covering set, because each would otherwise cover itself and be
    // erased. A /32 inside a /24 goes; a /32 with no broader network around it stays.
    if (!is_host_network(network)) broad.push_back(network);
  }
  const home::AddressRanges covered = home::AddressRanges::from_networks(broad);
  std::erase_if(out.networks,
                [&](const IpNet& network) { return is_host_network(network) && covered.contains(network.address()); });

  // Checked after merging, so duplicates and aliases do not use up the bounds.
  if (out.addresses.size() > INVENTORY_ADDRESSES_MAX) return std::unexpected(HomeSetupError(HomeSetupError::Kind::AddressBound));
  if (out.networks.size() > INVENTORY_NETWORKS_MAX) return std::unexpected(HomeSetupError(HomeSetupError::Kind::NetworkBound));
  return out;
}

std::expected<std::vector<HomeInterfaceCandidate>, HomeSetupError> collect_candidates(
    std::span<const SystemInterface> interfaces, const HardwareTest& is_home_hardware) {
  using namespace candidates_detail;
  std::vector<HomeInterfaceCandidate> out;
  std::size_t total_networks = 0;
  std::size_t total_addresses = 0;
  for (const SystemInterface& interface : interfaces) {
    if (!is_home_hardware(interface) || !valid_hardware_address(interface.hardware_address)) continue;
    // Tested before adding, so exactly HOME_INTERFACES_MAX candidates are allowed and one more
    // fails. Interfaces skipped above do not count, but ineligible candidates do.
    if (out.size() == HOME_INTERFACES_MAX) return std::unexpected(HomeSetupError(HomeSetupError::Kind::TooManyInterfaces));
    auto taken = interface_networks(interface);
    if (!taken) return std::unexpected(std::move(taken.error()));
    // The bounds hold for the whole inventory as well as for one interface, so several interfaces
    // that each fit can still fail together.
    total_networks += taken->networks.size();
    if (total_networks > INVENTORY_NETWORKS_MAX) return std::unexpected(HomeSetupError(HomeSetupError::Kind::NetworkBound));
    total_addresses += taken->addresses.size();
    if (total_addresses > INVENTORY_ADDRESSES_MAX) return std::unexpected(HomeSetupError(HomeSetupError::Kind::AddressBound));

    HomeInterfaceCandidate candidate;
    candidate.label = interface.display_name && !interface.display_name->empty() ? *interface.display_name : interface.name;
    candidate.networks = std::move(taken->networks);
    candidate.addresses = std::move(taken->addresses);
    candidate.selection = home::HomeInterfaceSelection{home::HardwareInterface{interface.name, *interface.hardware_address}};
    candidate.eligible = eligible(interface, candidate);
    out.push_back(std::move(candidate));
  }
  // interface_named searches this order by bisection, so it has to stay the order by system name.
  std::stable_sort(out.begin(), out.end(), [](const HomeInterfaceCandidate& a, const HomeInterfaceCandidate& b) {
    return a.system_name() < b.system_name();
  });
  return out;
}

}  // namespace mesh_vpn::home_setup::inventory
