#pragma once
// Matching a Home request against the identity's current lease, under the identity's
// transaction: a retransmission is answered again, a renewal is applied, a stale or
// contradictory request is refused, and anything else continues as a fresh admission.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "admission/gateway_admission.hpp"
#include "admission/home_admission/password_step.hpp"
#include "home_authorization/authorization.hpp"

namespace mesh_vpn::admission::home_admission {

// What matching asks of the mesh pool: whether the endpoint is the identity's live
// authenticated endpoint. The mesh pool implements it.
class HomeEndpointCheck {
 public:
  virtual ~HomeEndpointCheck() = default;
  virtual VpnResult<void> validate_home_endpoint(std::string_view identity,
                                                 const home_authorization::AuthenticatedEndpoint& endpoint) const = 0;
};

// Continue with a new lease; a Replace from a fresh endpoint names the lease it takes over.
struct FreshAdmission {
  ClientLeaseHandle predecessor;
};
// Answer from the current lease.
struct CurrentAdmission {
  home::HomeAdmission admission;
  home::HomeAttemptId attempt_id;
};
// A refusal that tells the device which session is current (ReconnectRequired).
struct SessionRefusal {
  HomeRefusal refusal;
  std::optional<home::HomeSessionId> current_session_id;
  std::uint64_t policy_generation = 0;
};

using SessionMatch = std::variant<FreshAdmission, CurrentAdmission, SessionRefusal>;

inline constexpr std::string_view LEGACY_LEASE_TEXT = "A legacy lease must expire before Home admission";
inline constexpr std::string_view ATTEMPT_REUSED_TEXT = "Home attempt was reused with different input";
inline constexpr std::string_view RECONNECT_TEXT = "Reconnect to the current Home session";
inline constexpr std::string_view SESSION_CHANGED_TEXT = "Home session changed";
inline constexpr std::string_view RENEWAL_CHANGES_POLICY_TEXT = "Home renewal cannot change policy";
inline constexpr std::string_view REPLACE_SAME_ENDPOINT_TEXT = "Home replacement requires a fresh endpoint";
inline constexpr std::string_view POLICY_CHANGED_TEXT = "Home policy changed";

// `request` has lost its password; `host_generation` is the host policy's current generation.
platform::runtime::Task<VpnResult<SessionMatch>> match_home_session(
    GatewayAdmission& admission, const HomeEndpointCheck& pool, std::string identity,
    home::HomeConnectRequest request, home_authorization::AuthenticatedEndpoint endpoint,
    home::HomePolicyGeneration host_generation);

}  // namespace mesh_vpn::admission::home_admission
