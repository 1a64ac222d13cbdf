/*
 * Turns a newer directory into a snapshot and lists the identities that the previous snapshot had
 * and this one lacks. An older or repeated revision changes nothing.
 */
#include "sharing/directory.hpp"

#include <algorithm>

namespace mesh_vpn::sharing::directory {

std::optional<AppliedDirectory> DirectoryStore::apply(const ::mesh_vpn::directory::Directory& directory) {
  if (directory.revision <= revision_) return std::nullopt;
  revision_ = directory.revision;

  auto snapshot = std::make_shared<DirectorySnapshot>();
  snapshot->sharing = directory.sharing;
  for (const auto& member : directory.members) {
    // If an identity occurs twice, the later entry wins, and the visible list built from this map
    // shows it once.
    snapshot->by_identity.insert_or_assign(member.identity, MemberEntry{member.display_name, member.role});
  }

  AppliedDirectory applied;
  if (current_) {
    for (const auto& [identity, entry] : current_->by_identity) {
      // Looks in the full map, so a member whose role became introduced has not departed.
      if (!snapshot->by_identity.contains(identity)) applied.departed.push_back(identity);
    }
  }
  for (const auto& [identity, entry] : snapshot->by_identity) {
    if (entry.role.value == INTRODUCED_ROLE) continue;
    snapshot->members.push_back(SharingMember{identity, entry.display_name, entry.role});
  }
  std::ranges::sort(snapshot->members, [](const SharingMember& a, const SharingMember& b) {
    if (a.display_name != b.display_name) return a.display_name < b.display_name;
    return a.identity < b.identity;
  });

  applied.removal_reason =
      directory.sharing == SharingState::DisabledOnHost ? REMOVAL_SHARING_DISABLED : REMOVAL_PEER_LEFT;
  // Copied before the move below, so the store and the caller share one snapshot.
  current_ = snapshot;
  applied.snapshot = std::move(snapshot);
  return applied;
}

}  // namespace mesh_vpn::sharing::directory
