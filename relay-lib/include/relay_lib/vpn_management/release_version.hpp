#pragma once
// A host release version: three unsigned 32-bit numbers, ordered major, minor, patch.

#include <compare>
#include <cstdint>
#include <expected>
#include <string_view>

#include "relay_lib/vpn_management/error.hpp"

namespace relay_lib::vpn_management {

struct ReleaseVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;

  // "MAJOR.MINOR.PATCH" in decimal, without leading zeros, pre-release or build suffixes;
  // anything else is InvalidReleaseVersion.
  static std::expected<ReleaseVersion, ManagementError> from_str(std::string_view text);

  friend auto operator<=>(const ReleaseVersion&, const ReleaseVersion&) = default;
};

}  // namespace relay_lib::vpn_management
