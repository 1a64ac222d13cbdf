#pragma once
// Who the members of the Home are in one publication round: every device with a current Home
// lease, and among them the confirmed members (paired, not admitted with the access
// password, confirmed in the device registry) that the other members may see.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "admission/gateway_admission.hpp"
#include "device_registry/registry.hpp"
#include "mesh_vpn/directory.hpp"
#include "mesh_vpn/home/ids.hpp"

namespace mesh_vpn::home_runtime::directory {

using admission::SharingLease;
using device_registry::DeviceRegistry;
using ::mesh_vpn::directory::DirectoryMember;
using ::mesh_vpn::directory::MemberRole;

inline constexpr std::string_view LOG_TARGET = "mesh_vpn::home_runtime::directory";
// The Home capability bit of a session that understands directory frames.
inline constexpr std::uint64_t DIRECTORY_CAPABILITY = 0x20;

inline constexpr MemberRole ROLE_MEMBER{0};
inline constexpr MemberRole ROLE_WITHOUT_DIRECTORY{1};
inline constexpr MemberRole ROLE_INTRODUCED{2};

home::HomeSessionId session_of(const SharingLease& lease);
bool has_directory_capability(const SharingLease& lease);
bool is_password_lease(const SharingLease& lease);

bool is_confirmed_member(const DeviceRegistry& registry, const SharingLease& lease);

struct ViewEntry {
  std::optional<std::string> display_name;  // present exactly for a confirmed member
  SharingLease lease;
};

struct DirectoryView {
  std::vector<DirectoryMember> members;  // visible confirmed members, by identity bytes
  std::map<std::string, ViewEntry, std::less<>> entries;

  // A later lease of one identity replaces an earlier one.
  static DirectoryView build(std::span<const SharingLease> leases, const DeviceRegistry& registry);
  // The identity as an introduced member, when the view knows it by name.
  std::optional<DirectoryMember> introduced_sender(std::string_view identity) const;
};

}  // namespace mesh_vpn::home_runtime::directory
