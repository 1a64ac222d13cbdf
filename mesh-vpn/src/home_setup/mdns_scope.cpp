/*
 * Finds the interface index and the addresses that multicast DNS should use on the interface
 * selected by a home policy. current() works under the inventory lock: it gets the candidates,
 * checks the policy against them, and then looks the interface up in a map that inspect() fills
 * from a second reading of the system. That map lives in the shared inventory state and is dropped
 * together with the candidate list when interfaces change.
 */
#include "mesh_vpn/home_setup/mdns_scope.hpp"

#include <algorithm>

#include "home_setup/inventory_rules.hpp"
#include "mesh_vpn/home_setup/detection.hpp"
#include "home_setup/inventory_lock.hpp"
#include "platform/runtime/blocking.hpp"

namespace mesh_vpn::home_setup::mdns_scope {

namespace mdns_scope_detail {

using platform::net::IpAddr;

// A selection made without a hardware address matches only an interface that still has none, so an
// address that shows up later counts as a different identity.
bool same_identity(const home::HomeInterfaceSelection& selection, const SystemInterface& live) {
  if (const auto* hardware = std::get_if<home::HardwareInterface>(&selection.form)) {
    return live.hardware_address && *live.hardware_address == hardware->hardware_address;
  }
  return !live.hardware_address;
}

std::optional<ScopedIpv6Address> first_ipv6(const SystemInterface& live) {
  for (const InterfaceAddress& entry : live.ipv6) {
    const platform::net::AddressValue value = entry.address.value();
    // Skips the unspecified address (value 0), loopback (value 1) and multicast. The shift keeps
    // the top 8 of 128 bits: ff02::fb gives 0xFF and is skipped, fe80::1 gives 0xFE and is kept.
    if (!entry.address.is_v6() || value == 0 || value == 1 || (value >> 120) == 0xFF) continue;
    // A link-local address means nothing without its interface, so the index travels with it.
    return ScopedIpv6Address{entry.address, 0, 0, live.index};
  }
  return std::nullopt;
}

std::optional<IpAddr> first_ipv4(const HomeInterfaceCandidate& candidate) {
  // The addresses are sorted, IPv4 first.
  if (candidate.addresses.empty() || !candidate.addresses.front().is_v4()) return std::nullopt;
  return candidate.addresses.front();
}

}  // namespace mdns_scope_detail

// The candidates were taken from an earlier reading, so each eligible one is compared with the
// live interface. One mismatch fails the whole call, not just that interface. A candidate with no
// live interface is merely absent from the result.
std::expected<HomeMdnsInterfaces, HomeSetupError> inspect(const InterfaceSource& source,
                                                          std::span<const HomeInterfaceCandidate> candidates) {
  using namespace mdns_scope_detail;
  auto interfaces = source.interfaces();
  if (!interfaces) return std::unexpected(std::move(interfaces.error()));
  HomeMdnsInterfaces out;
  for (const SystemInterface& live : *interfaces) {
    auto found = interface_named(candidates, live.name);
    if (!found || !(*found)->eligible) continue;
    const HomeInterfaceCandidate& candidate = **found;
    if (!same_identity(candidate.selection, live)) {
      return std::unexpected(HomeSetupError(HomeSetupError::Kind::IdentityChanged));
    }
    auto taken = inventory::interface_networks(live);
    if (!taken) return std::unexpected(std::move(taken.error()));
    if (taken->networks != candidate.networks || taken->addresses != candidate.addresses || !live.up_and_running() ||
        !live.operational_up) {
      return std::unexpected(HomeSetupError(HomeSetupError::Kind::NetworksChanged));
    }
    // Zero is no interface index on Linux; socket calls take it to mean that no interface was
    // chosen.
    if (live.index == 0) return std::unexpected(HomeSetupError(HomeSetupError::Kind::InterfaceUnavailable));
    out.insert_or_assign(live.name, HomeMdnsInterface{first_ipv6(live), live.index, first_ipv4(candidate)});
  }
  return out;
}

platform::runtime::Task<std::expected<HomeMdnsInterface, HomeSetupError>> current(SharedHomeInventory& inventory,
                                                                                  home::HostHomePolicy policy) {
  namespace rt = platform::runtime;
  auto locking = inventory.lock();
  const SharedHomeInventory::Guard guard = co_await std::move(locking);
  auto taking = inventory.candidates(guard);
  const auto candidates = co_await std::move(taking);
  if (!candidates) co_return std::unexpected(candidates.error());
  // The policy is checked on each call, even when the map below is already cached.
  if (auto valid = revalidate_home_policy(policy, **candidates); !valid) co_return std::unexpected(valid.error());
  // Only the monitor can tell when the cached map has gone stale, so without one the request is
  // refused rather than answered from data that nobody would invalidate.
  if (!guard->monitor) {
    co_return std::unexpected(HomeSetupError::inventory("Home multicast DNS requires interface change notifications"));
  }
  if (!guard->cached_mdns_interfaces) {
    // The job holds its own shares of the source and the list. The guard stays held across the
    // wait, so the cache cannot be reset before the result is stored. After a failure the map
    // stays empty and the next call tries again.
    auto job = rt::spawn_blocking([source = inventory.source(), list = *candidates] { return inspect(*source, *list); });
    auto joined = co_await std::move(job);
    if (!joined) co_return std::unexpected(HomeSetupError::inventory(rt::to_string(joined.error())));
    if (!*joined) co_return std::unexpected(std::move(joined->error()));
    guard->cached_mdns_interfaces = std::move(**joined);
  }
  const auto found = guard->cached_mdns_interfaces->find(policy.selected_interface.name());
  if (found == guard->cached_mdns_interfaces->end()) {
    co_return std::unexpected(HomeSetupError(HomeSetupError::Kind::InterfaceUnavailable));
  }
  // Returns a copy, because the map stays in the shared state and the lock is released on return.
  co_return found->second;
}

platform::runtime::Task<std::expected<HomeMdnsInterface, HomeSetupError>> current(home::HostHomePolicy policy) {
  return current(home_inventory(), std::move(policy));
}

}  // namespace mesh_vpn::home_setup::mdns_scope
