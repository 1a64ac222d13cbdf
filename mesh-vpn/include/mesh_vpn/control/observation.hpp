#pragma once
// The DNS observation fields of a Home acceptance.

#include <optional>

#include "mesh_vpn/control/home.hpp"

namespace mesh_vpn::control::home::observation {

// Nothing when the acceptance carries no observation of version 1.
VpnResult<std::optional<values::HomeDnsObservation>> decode_observation(const wire::HomeAccepted& accepted);

}  // namespace mesh_vpn::control::home::observation
