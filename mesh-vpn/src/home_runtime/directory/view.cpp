/*
 * Sorts the current leases into two collections: entries, which holds each leased identity, and
 * members, the visible confirmed ones in identity order. Names come from the registry, and a lease
 * with a password credential gets none. The lookups need the registry's lists to be sorted by
 * identity.
 */
#include "home_runtime/directory/view.hpp"

#include <algorithm>

namespace mesh_vpn::home_runtime::directory {

namespace view_detail {

bool confirmed_in(const std::vector<std::string>& confirmed, std::string_view identity) {
  return std::binary_search(confirmed.begin(), confirmed.end(), identity, std::less<>());
}

const device_registry::DeviceRegistration* registration_in(
    const std::vector<device_registry::DeviceRegistration>& registrations, std::string_view identity) {
  auto found = std::lower_bound(registrations.begin(), registrations.end(), identity,
                                [](const device_registry::DeviceRegistration& r, std::string_view id) {
                                  return r.client_identity < id;
                                });
  // The search stops at the first identity not below the wanted one: looking for "b" among "a" and
  // "c" lands on "c", so equality must be checked too. The pointer is good only while the caller
  // holds the list.
  if (found == registrations.end() || found->client_identity != identity) return nullptr;
  return &*found;
}

}  // namespace view_detail

home::HomeSessionId session_of(const SharingLease& lease) {
  return lease.home->authorization().admission().session_id;
}

// The session's capabilities are those it was admitted with: a renewal carries only the
// base capabilities and must not take the member out of the directory.
bool has_directory_capability(const SharingLease& lease) {
  // Capabilities of 0x23 pass, since 0x23 & 0x20 is 0x20; 0x03 gives 0 and does not.
  return (lease.home->admitted_request().supported_capabilities & DIRECTORY_CAPABILITY) != 0;
}

bool is_password_lease(const SharingLease& lease) { return lease.home->credential().has_value(); }

bool is_confirmed_member(const DeviceRegistry& registry, const SharingLease& lease) {
  if (is_password_lease(lease)) return false;
  const auto confirmed = registry.confirmed_revision().confirmed;
  return view_detail::confirmed_in(*confirmed, *lease.identity);
}

DirectoryView DirectoryView::build(std::span<const SharingLease> leases, const DeviceRegistry& registry) {
  const auto confirmed = registry.confirmed_revision().confirmed;
  const auto registrations = registry.snapshot().registrations;
  DirectoryView view;
  std::map<std::string, DirectoryMember, std::less<>> members;
  for (const SharingLease& lease : leases) {
    const std::string& identity = *lease.identity;
    std::optional<std::string> name;
    // The two registry lists are fetched separately, so an identity may be in one and not the
    // other; it then gets no name.
    if (!is_password_lease(lease) && view_detail::confirmed_in(*confirmed, identity)) {
      if (const auto* registration = view_detail::registration_in(*registrations, identity)) {
        name = registration->display_name;
      }
    }
    // The later lease decides alone: when a visible lease is followed by a hidden one of the same
    // identity, the member must leave the list.
    members.erase(identity);
    if (name && !lease.hidden) {
      members.emplace(identity, DirectoryMember{identity, *name,
                                                has_directory_capability(lease) ? ROLE_MEMBER : ROLE_WITHOUT_DIRECTORY});
    }
    // A hidden member keeps its name here, so introduced_sender can still name it. The name is
    // moved only now because the member above copies it.
    view.entries.insert_or_assign(identity, ViewEntry{std::move(name), lease});
  }
  view.members.reserve(members.size());
  for (auto& [identity, member] : members) view.members.push_back(std::move(member));
  return view;
}

std::optional<DirectoryMember> DirectoryView::introduced_sender(std::string_view identity) const {
  auto found = entries.find(identity);
  if (found == entries.end() || !found->second.display_name) return std::nullopt;
  return DirectoryMember{found->first, *found->second.display_name, ROLE_INTRODUCED};
}

}  // namespace mesh_vpn::home_runtime::directory
