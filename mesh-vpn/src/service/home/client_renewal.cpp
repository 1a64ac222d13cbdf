/*
 * Renews an existing Home authorization in two steps: one builds the request and records its
 * attempt id in the handle, the other checks the host's acceptance against that record and against
 * the admission already held. The handle is the state they share, so the request must be encoded
 * before its answer can match.
 */
#include "service/home/client_renewal.hpp"

#include "service/home/attempt_id.hpp"

namespace mesh_vpn::service::home {

namespace client_renewal_detail {

namespace values = ::mesh_vpn::home;

// What a renewal may not change: everything but the host name and the directory flag.
bool same_grant(const values::HomeAdmission& a, const values::HomeAdmission& b) {
  return a.session_id == b.session_id && a.tunnel_ip == b.tunnel_ip && a.tunnel_ipv6 == b.tunnel_ipv6 &&
         a.policy == b.policy;
}

}  // namespace client_renewal_detail

VpnResult<std::vector<std::uint8_t>> encode_home_renewal(
    const home_authorization::HomeAuthorizationHandle& handle, std::uint64_t directory_revision,
    bool sharing_hidden, const std::optional<::mesh_vpn::home::HomeAccessPassword>& access_password) {
  namespace values = ::mesh_vpn::home;
  auto attempt = attempt_id();
  if (!attempt) return std::unexpected(std::move(attempt.error()));
  // Liveness is checked before the attempt is recorded, so an authorization that has ended leaves
  // no new attempt behind.
  if (auto live = handle.ensure_live(); !live) return std::unexpected(std::move(live.error()));
  handle.record_renewal_attempt(*attempt);
  const values::HomeAdmission& admission = handle.admission();
  // Mode, strictness, session and generation come from the current admission, not the
  // configuration, so the renewal asks for what was granted. Strictness is rebuilt from the DNS
  // kind: StrictHome gives true, HostFallback and CurrentNetwork give false.
  const values::HomeConnectRequest request{
      .version = control::home::HOME_CONTROL_VERSION,
      .supported_capabilities = control::home::HOME_CAPABILITIES,
      .required_capabilities = control::home::HOME_CAPABILITIES,
      .attempt_id = *attempt,
      .operation = values::HomeAdmissionOperation::Renew,
      .mode = admission.policy.mode,
      .strict_dns = admission.policy.dns == values::HomeDnsPolicyKind::StrictHome,
      .session_id = admission.session_id,
      .known_policy_generation = admission.policy.generation,
      .access_password = access_password,
      .sharing_hidden = sharing_hidden,
      .directory_revision = directory_revision,
  };
  return control::home::encode_home_request(request);
}

// True means the renewal took effect, false that the answer belongs to no matching attempt and
// changed nothing here, and an error that a check or update failed.
VpnResult<bool> acknowledge_home_renewal(ClientMesh& mesh, std::string_view sender,
                                         const AuthenticatedEndpoint& endpoint,
                                         const ClientAuthorization& authorization,
                                         const control::home::HomeAcceptedMessage& accepted,
                                         telemetry::Telemetry& telemetry) {
  const auto& handle = authorization.handle;
  if (auto bound = mesh.validate_home_endpoint(sender, endpoint); !bound)
    return std::unexpected(std::move(bound.error()));
  if (!handle.matches_renewal_attempt(accepted.admission.attempt_id)) return false;
  // Compared only once the attempt id matches, so a changed grant is an error and not an answer to
  // skip.
  if (!client_renewal_detail::same_grant(accepted.admission, handle.admission())) {
    return std::unexpected(VpnError::security("Home renewal acknowledgement changed admission"));
  }
  // The handle moves to the new endpoint only after the grant check, so an answer with altered
  // terms cannot rebind it.
  if (auto rebound = handle.bind_endpoint(endpoint); !rebound)
    return std::unexpected(std::move(rebound.error()));
  mesh.acknowledge_admission_evidence(sender);
  apply_home_internet(telemetry, accepted.internet);
  auto received = handle.for_received(mesh.endpoint_binder(), sender, endpoint);
  if (!received) return std::unexpected(std::move(received.error()));
  // The status state knows the authorization by its one binding; the liveness seen through
  // this answer's endpoint is checked here.
  if (auto live = received->ensure_live(); !live) return std::unexpected(std::move(live.error()));
  if (auto adopted = telemetry.adopt_home_dns(authorization.dns_telemetry, accepted.observation); !adopted) {
    return std::unexpected(std::move(adopted.error()));
  }
  return true;
}

}  // namespace mesh_vpn::service::home
