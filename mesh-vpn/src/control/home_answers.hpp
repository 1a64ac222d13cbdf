#pragma once
// The acceptance and rejection branches of the general Home decoder.

#include "mesh_vpn/control/home.hpp"

namespace mesh_vpn::control::home {

VpnResult<HomeMessage> decode_accepted(const wire::ControlMessage& root, const wire::HomeAccepted& accepted);
VpnResult<HomeMessage> decode_rejected(const wire::ControlMessage& root, const wire::HomeRejected& rejected);

}  // namespace mesh_vpn::control::home
