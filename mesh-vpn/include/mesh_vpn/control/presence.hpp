#pragma once
// Presence probes: a device asks the host to reach one address of the device's network on
// its behalf, within its current Home session.

#include "mesh_vpn/control/home.hpp"

namespace mesh_vpn::control::home::presence {

VpnResult<HomePresenceProbe> decode_presence(const wire::ControlMessage& root, const wire::HomeRequest& request);
// A presence nonce, a presence address or a nonzero presence port.
bool has_presence_fields(const wire::HomeRequest& request);
// A nonzero port, and an address that is not 0.0.0.0, 255.255.255.255, loopback or multicast.
VpnResult<void> validate_presence_target(platform::net::IpAddr address, std::uint16_t port);

}  // namespace mesh_vpn::control::home::presence
