#pragma once
// The member side's copy of its Home directory: the newest directory the Home host sent,
// kept as an immutable snapshot that the sharing hub shares, and the members that left since
// the previous one. Owned by one link task; no lock.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mesh_vpn/directory.hpp"

namespace mesh_vpn::sharing::directory {

// A listed member as the sharing status shows it.
using SharingMember = ::mesh_vpn::directory::DirectoryMember;
using ::mesh_vpn::directory::MemberRole;
using ::mesh_vpn::directory::SharingState;

// The role of a hidden member listed only because of an introduction.
inline constexpr std::uint8_t INTRODUCED_ROLE = 2;
// End reasons handed to the file-transfer engine for transfers with members that left.
inline constexpr std::uint8_t REMOVAL_PEER_LEFT = 2;
inline constexpr std::uint8_t REMOVAL_SHARING_DISABLED = 3;

struct MemberEntry {
  std::string display_name;
  MemberRole role;
};

struct DirectorySnapshot {
  // Without introduced members, by display name and then identity, both bytewise.
  std::vector<SharingMember> members;
  // Every member of the directory, introduced ones included.
  std::map<std::string, MemberEntry, std::less<>> by_identity;
  SharingState sharing = SharingState::Available;
};

struct AppliedDirectory {
  std::vector<std::string> departed;  // in the previous snapshot, not in this one
  std::uint8_t removal_reason = REMOVAL_PEER_LEFT;
  std::shared_ptr<const DirectorySnapshot> snapshot;
};

class DirectoryStore {
 public:
  // Nothing when the directory is not newer than the last one applied (a revision of 0
  // never is), so frames that arrive out of order cannot roll the directory back.
  std::optional<AppliedDirectory> apply(const ::mesh_vpn::directory::Directory& directory);

  std::uint64_t revision() const { return revision_; }
  const std::shared_ptr<const DirectorySnapshot>& current() const { return current_; }

 private:
  std::uint64_t revision_ = 0;
  std::shared_ptr<const DirectorySnapshot> current_;
};

}  // namespace mesh_vpn::sharing::directory
