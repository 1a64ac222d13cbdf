#pragma once
// Fresh Home attempt ids for the client's admission requests and renewals.

#include "mesh_vpn/error.hpp"
#include "mesh_vpn/home/ids.hpp"

namespace mesh_vpn::service::home {

// Sixteen bytes from the system's entropy source. A failing source is VpnError::State with
// the source's error text; sixteen zero bytes are refused as the id type refuses them.
VpnResult<::mesh_vpn::home::HomeAttemptId> attempt_id();

}  // namespace mesh_vpn::service::home
