#pragma once
// What the owner sees of Home file sharing: an immutable snapshot of the members, the
// transfers (those in progress first, then the history, newest first), the visibility and
// the state of the connection to the Home host.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "korvane_client_lib/file_transfer/types.hpp"
#include "sharing/directory.hpp"

namespace mesh_vpn::sharing::status {

using korvane_client_lib::file_transfer::TransferId;
using korvane_client_lib::file_transfer::TransferView;
using directory::SharingMember;

// A detail code that names no end.
inline constexpr std::uint8_t NO_DETAIL = 255;
// The status of a transfer whose end the sharing system forced.
inline constexpr std::uint8_t STATUS_ENDED = 8;

struct SharingTransfer {
  std::string peer;
  std::string name;  // an incoming transfer's name made safe
  std::optional<std::string> member_name;
  std::optional<std::string> media_type;
  std::optional<std::filesystem::path> saved_path;
  TransferId id;
  std::uint64_t size = 0;
  std::uint64_t bytes = 0;
  std::uint64_t rate = 0;
  bool incoming = false;
  std::uint8_t status = 0;
  std::uint8_t detail = NO_DETAIL;
  friend bool operator==(const SharingTransfer&, const SharingTransfer&) = default;
};

struct FileSharingSnapshot {
  std::vector<SharingMember> members;
  std::vector<SharingTransfer> transfers;
  std::uint64_t revision = 0;
  std::uint8_t visibility = 0;  // 0 visible, 1 hidden
  std::uint8_t connection = 0;
};

// The status view of one transfer. Status: 0 to 4 in progress (the engine's phase minus 3),
// 5 completed, 6 refused, 7 failed on one side, 8 ended with the detail as its reason; an
// override (not NO_DETAIL) ends any transfer that did not complete with that detail.
SharingTransfer sharing_transfer(const TransferView& view, std::optional<std::string> member_name,
                                 std::uint8_t override_detail, std::optional<std::filesystem::path> saved_path);

}  // namespace mesh_vpn::sharing::status
