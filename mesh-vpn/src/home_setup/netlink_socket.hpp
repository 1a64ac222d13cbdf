#pragma once
// Blocking rtnetlink dumps of the calling thread's network namespace.

#include <cstdint>
#include <expected>

#include "mesh_vpn/home_setup/error.hpp"
#include "home_setup/netlink_messages.hpp"

namespace mesh_vpn::home_setup::netlink {

// The links (RTM_GETLINK), addresses (RTM_GETADDR) or routes (RTM_GETROUTE) of every family.
// Inventory with the system error's text on failure.
std::expected<DumpRecords, HomeSetupError> dump(std::uint16_t request_type);

}  // namespace mesh_vpn::home_setup::netlink
