#pragma once
// Whether a device is listed to the other members of its Home directory.

#include <cstdint>

namespace mesh_vpn::home::sharing {

enum class SharingVisibility : std::uint8_t { Visible, Hidden };

}  // namespace mesh_vpn::home::sharing
