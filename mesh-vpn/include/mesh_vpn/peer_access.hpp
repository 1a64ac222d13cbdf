#pragma once
// Which peers the VPN engine deals with, by identity: the allowed-device list that a gateway
// admits and the one gateway a client accepts, each turned into the access controller that
// the admission and the mesh consult. Only the public-key allow list is ever used.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mesh_vpn/error.hpp"
#include "relay_lib/access_control/access_controller.hpp"

namespace mesh_vpn::peer_access {

using relay_lib::access_control::AccessController;

// The list with each entry trimmed and blank entries dropped, in the given order; an entry
// that is not a public identity fails with VpnError::Config "invalid client identity: " and
// the parser's text, a repeated one with "duplicate whitelist identity: " and the entry.
VpnResult<std::vector<std::string>> normalize_whitelist(const std::vector<std::string>& identities);

// A controller that allows every identity when `enforce` is off and exactly the listed
// (already normalized) identities when it is on.
std::shared_ptr<const AccessController> access_controller(bool enforce, std::vector<std::string> identities);

// The client's controller: its gateway and nobody else.
std::shared_ptr<const AccessController> client_access(std::string_view gateway_identity);

}  // namespace mesh_vpn::peer_access
