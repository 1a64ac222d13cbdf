#pragma once
// The rejection reasons of the Home dialect on the wire: reason, access denial and Internet
// detail.

#include <cstdint>

#include "mesh_vpn/control/home.hpp"

namespace mesh_vpn::control::home::rejection {

struct WireReason {
  std::uint8_t reason = 0;
  std::uint8_t access_denial = 0;
  std::uint8_t home_internet = 0;
};

// Unknown reasons (0, above 13) and unknown access-denial details read as Unrecognized.
VpnResult<values::HomeRejectionReason> rejection_from_wire(std::uint8_t reason, std::uint8_t access_denial,
                                                           std::uint8_t home_internet);
// Nothing for Unrecognized, which is never sent.
std::optional<WireReason> rejection_to_wire(const values::HomeRejectionReason& reason);

}  // namespace mesh_vpn::control::home::rejection
