/*
 * Weighs a request against the identity's current lease and yields an answer from that lease,
 * leave to build a fresh one, or a refusal. The attempt id comes first: a repeat of the creating
 * or the latest attempt is answered again without being stored or reported twice. A new attempt
 * must either renew under an unchanged policy or replace from another endpoint. Only the renewing
 * path touches the lease, and it does so after all refusals.
 */
#include "admission/home_admission/session_matching.hpp"

namespace mesh_vpn::admission::home_admission {

namespace session_matching_detail {

using Kind = home::HomeRejectionReason::Kind;

VpnResult<SessionMatch> refuse(Kind kind, std::string_view message) {
  return SessionMatch(SessionRefusal{HomeRefusal{home::HomeRejectionReason::plain(kind), message}, std::nullopt, 0});
}

bool renews_or_replaces(home::HomeAdmissionOperation operation) {
  return operation == home::HomeAdmissionOperation::Renew || operation == home::HomeAdmissionOperation::Replace;
}

}  // namespace session_matching_detail

platform::runtime::Task<VpnResult<SessionMatch>> match_home_session(
    GatewayAdmission& admission, const HomeEndpointCheck& pool, std::string identity,
    home::HomeConnectRequest request, home_authorization::AuthenticatedEndpoint endpoint,
    home::HomePolicyGeneration host_generation) {
  namespace detail = session_matching_detail;
  using Kind = home::HomeRejectionReason::Kind;
  using Op = home::HomeAdmissionOperation;
  // Requests are compared whole with stored ones that hold no password; one left in here would
  // make a true repeat look different.
  request.access_password.reset();

  const ClientLeaseHandle lease = co_await admission.by_identity(identity);
  // With no lease there is nothing to renew or replace; other operations start fresh without a
  // predecessor.
  if (!lease) {
    if (detail::renews_or_replaces(request.operation)) co_return detail::refuse(Kind::StaleSession, SESSION_EXPIRED_TEXT);
    co_return SessionMatch(FreshAdmission{nullptr});
  }
  const std::shared_ptr<HomeLease> home = lease->lease().home;
  if (!home) co_return detail::refuse(Kind::StaleSession, LEGACY_LEASE_TEXT);

  // A reference into the Home part, which the local shared pointer keeps alive across the wait
  // below.
  const HomeAuthorizationHandle& authorization = home->authorization();
  const home::HomeSessionId session_id = authorization.admission().session_id;
  const home::HomePolicyGeneration lease_generation = authorization.admission().policy.generation;
  const home::HomeConnectRequest& created = home->admitted_request();
  // A copy, so the sharing flag read from it stays that of the previous request after set_request.
  const home::HomeConnectRequest latest = home->request();

  std::optional<bool> same_input;  // set when the attempt was seen before
  // Say attempt A created the lease and B is the latest. A sent again unchanged is a repeat, B
  // with another mode is refused as reused, and C is new. Attempts between A and B are no longer
  // known and count as new.
  if (request.attempt_id == created.attempt_id) {
    same_input = request == created;
  } else if (request.attempt_id == latest.attempt_id) {
    same_input = request == latest;
  }
  if (same_input && !*same_input) co_return detail::refuse(Kind::InvalidRenewal, ATTEMPT_REUSED_TEXT);

  const bool retransmission = same_input.has_value();
  if (!retransmission) {
    // The identity already has a session, so the refusal carries its id and the host's generation.
    if (request.operation == Op::Initial || request.operation == Op::Probe) {
      co_return SessionMatch(SessionRefusal{
          HomeRefusal{home::HomeRejectionReason::plain(Kind::ReconnectRequired), RECONNECT_TEXT}, session_id,
          host_generation.value()});
    }
    if (request.session_id != session_id) co_return detail::refuse(Kind::StaleSession, SESSION_CHANGED_TEXT);
    if (request.operation == Op::Replace) {
      // Over the endpoint the session is bound to, a Replace would take over nothing.
      if (authorization.validate_endpoint(endpoint)) {
        co_return detail::refuse(Kind::InvalidRenewal, REPLACE_SAME_ENDPOINT_TEXT);
      }
      // Nothing is bound or refreshed here; the old session goes on until the commit drains it.
      co_return SessionMatch(FreshAdmission{lease});
    }
    // The request and the lease must both be at the host's generation. With the lease at 5 and the
    // host at 6, a renewal that knows 6 still fails.
    const bool keeps_policy = request.strict_dns == created.strict_dns && request.mode == created.mode &&
                              request.known_policy_generation == std::optional(host_generation) &&
                              lease_generation == host_generation;
    if (!keeps_policy) co_return detail::refuse(Kind::InvalidRenewal, RENEWAL_CHANGES_POLICY_TEXT);
  } else if (lease_generation != host_generation) {
    co_return detail::refuse(Kind::StalePolicy, POLICY_CHANGED_TEXT);
  }

  if (auto valid = pool.validate_home_endpoint(identity, endpoint); !valid) co_return std::unexpected(valid.error());
  // Bound before the request is stored, so a failed bind leaves the lease's latest request as it
  // was.
  if (auto bound = authorization.bind_endpoint(endpoint); !bound) co_return std::unexpected(bound.error());
  const bool previous_hidden = latest.sharing_hidden;
  // Storing a repeat of the creating attempt would overwrite a newer request.
  if (!retransmission) home->set_request(request);
  auto refreshed = co_await admission.refresh_if_current(lease);
  if (!refreshed) co_return std::unexpected(std::move(refreshed.error()));
  // The first delivery of the attempt was already observed, so a repeat is not reported again.
  if (!retransmission) {
    admission.observe_sharing_renewal(*home, identity, previous_hidden, request.directory_revision,
                                      request.sharing_hidden);
  }
  // Carries this request's attempt id, which can differ from the one in the admission, so the
  // device can match the answer.
  co_return SessionMatch(CurrentAdmission{authorization.admission(), request.attempt_id});
}

}  // namespace mesh_vpn::admission::home_admission
