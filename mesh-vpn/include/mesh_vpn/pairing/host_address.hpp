#pragma once
// The Home host address: a KMHA record naming the host identity, given to devices that are
// not paired (they reach the host with the access password) as unpadded URL-safe base64.

#include <cstddef>
#include <string>
#include <string_view>

#include "mesh_vpn/error.hpp"

namespace mesh_vpn::pairing::host_address {

inline constexpr std::size_t HOST_ADDRESS_MAX_BYTES = 256;

// Validates the identity as the pairing codec does; refuses a record over 256 bytes with
// "Home host address exceeds its size limit".
VpnResult<std::string> encode_home_host_address(std::string_view host_identity);

}  // namespace mesh_vpn::pairing::host_address
