#include "userspace_gateway/home_dns/tcp/local_io.hpp"

namespace mesh_vpn::userspace_gateway::home_dns::tcp::local_io {

VpnError invalid_frame() { return VpnError::protocol("Home DNS TCP frame is incomplete or has an invalid length"); }

VpnError frame_without_reservation() { return VpnError::state("Home DNS input has no query reservation"); }

VpnError frame_lost_reservation() { return VpnError::state("Home DNS input lost query reservation"); }

}  // namespace mesh_vpn::userspace_gateway::home_dns::tcp::local_io
