#pragma once
// The client's side of a Home renewal: the Renew request built from its authorization (which
// remembers the request's attempt id as the one an answer must carry), and the host's
// acceptance of it, which rebinds the authorization to the endpoint the answer came over.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "mesh_vpn/control/home.hpp"
#include "service/home/client_authorization.hpp"
#include "service/home/client_mesh.hpp"

namespace mesh_vpn::service::home {

// A Renew request with a fresh attempt id for the live authorization, encoded; it carries the
// access password when the authorization was admitted with one.
VpnResult<std::vector<std::uint8_t>> encode_home_renewal(
    const home_authorization::HomeAuthorizationHandle& handle, std::uint64_t directory_revision,
    bool sharing_hidden, const std::optional<::mesh_vpn::home::HomeAccessPassword>& access_password = std::nullopt);

// True when `accepted` answers the pending renewal and was applied, false when it answers
// another attempt; an acceptance that changes what was admitted is VpnError::Security "Home
// renewal acknowledgement changed admission" and leaves the authorization as it was.
VpnResult<bool> acknowledge_home_renewal(ClientMesh& mesh, std::string_view sender,
                                         const AuthenticatedEndpoint& endpoint,
                                         const ClientAuthorization& authorization,
                                         const control::home::HomeAcceptedMessage& accepted,
                                         telemetry::Telemetry& telemetry);

}  // namespace mesh_vpn::service::home
