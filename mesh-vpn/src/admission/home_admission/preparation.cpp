/*
 * Takes a connect request through its checks, with those that need no exclusive hold on the
 * identity first. It then joins the identity's transaction and goes on to password, policy,
 * network and session. Refusals are returned as values for the device, while endpoint, transaction
 * and internal failures are errors. The endpoint is tested again after waits, since its session
 * may have ended meanwhile. A built lease takes the transaction with it, so the identity stays
 * held until the pending admission is gone.
 */
#include "admission/home_admission/preparation.hpp"

namespace mesh_vpn::admission::home_admission {

namespace preparation_detail {

using Kind = home::HomeRejectionReason::Kind;

VpnResult<HomePreparation> refused(const home::HomeConnectRequest& request, home::HomeRejectionReason reason,
                                   std::string_view message) {
  return HomePreparation(reject(request, reason, message));
}

// The required set must equal HOME_CAPABILITIES, while the supported set may be larger. Supported
// 0x3f passes, as 0x3f & 0x1f is 0x1f; supported 0x0f fails, and so does required 0x0f.
bool speaks_protocol(const home::HomeConnectRequest& request) {
  return request.version == HOME_PROTOCOL_VERSION && request.required_capabilities == HOME_CAPABILITIES &&
         (request.supported_capabilities & HOME_CAPABILITIES) == HOME_CAPABILITIES;
}

home::HomeRejectionReason lan_only() {
  return home::HomeRejectionReason::home_internet_refused(home::HomeInternetRefusal::HostLanOnly);
}

}  // namespace preparation_detail

HomeRejection reject(const home::HomeConnectRequest& request, home::HomeRejectionReason reason,
                     std::string_view message) {
  return HomeRejection{std::string(message), request.attempt_id, reason, std::nullopt, 0};
}

platform::runtime::Task<VpnResult<HomePreparation>> prepare_home_admission(
    GatewayAdmission& admission, const HomeAdmissionPool& pool, const HomeNetworkCheck& network,
    std::string identity, home::HomeConnectRequest request, home_authorization::AuthenticatedEndpoint endpoint,
    const HomeHostGate* host) {
  namespace detail = preparation_detail;
  using Kind = home::HomeRejectionReason::Kind;
  using Reason = home::HomeRejectionReason;

  if (auto bound = pool.bind_home_endpoint(identity, endpoint); !bound) co_return std::unexpected(bound.error());
  if (!detail::speaks_protocol(request)) {
    co_return detail::refused(request, Reason::plain(Kind::UpdateRequired), UPDATE_REQUIRED_TEXT);
  }
  // A null gate skips this step. Any denial other than HostNotLinked is reported as PolicyPending.
  if (host != nullptr) {
    if (const auto denial = host->admission_denial()) {
      if (*denial == home::HomeAccessDenial::HostNotLinked) {
        co_return detail::refused(request, Reason::access_denied(*denial), HOST_NOT_LINKED_TEXT);
      }
      co_return detail::refused(request, Reason::access_denied(home::HomeAccessDenial::PolicyPending),
                                POLICY_PENDING_TEXT);
    }
  }
  // A snapshot: the guard ends with the block, and the commit check asks the list again.
  bool listed = false;
  {
    auto controller = co_await admission.access_controller().read();
    listed = (*controller)->pub_key_allowed(identity);
  }
  // An unlisted device goes on only while password access is on. The text depends on whether it
  // sent a password, the reason does not.
  if (!listed && !admission.password_access_active()) {
    co_return detail::refused(request, Reason::access_denied(home::HomeAccessDenial::DeviceNotAllowed),
                              request.access_password ? NO_PASSWORD_ACCESS_TEXT : DEVICE_NOT_ALLOWED_TEXT);
  }
  const bool wants_internet = request.mode == home::HomeConnectionMode::HomeInternet;
  // This is the host's setting and needs no policy. The policy's own switch is tested later, once
  // a fresh lease is due.
  if (wants_internet && admission.host_access() == config::HostAccessMode::LanOnly) {
    co_return detail::refused(request, detail::lan_only(), LAN_ONLY_TEXT);
  }

  if (auto bound = pool.bind_home_endpoint(identity, endpoint); !bound) co_return std::unexpected(bound.error());
  auto joined = co_await join_transaction(admission.home(), identity);
  if (!joined) co_return std::unexpected(std::move(joined.error()));
  HomeTransaction transaction = std::move(*joined);
  // Joining may have waited, so the endpoint is bound once more before any password work is spent
  // on it.
  if (auto bound = pool.bind_home_endpoint(identity, endpoint); !bound) co_return std::unexpected(bound.error());

  std::optional<PasswordCredential> credential;
  // A listed device skips this and keeps an empty credential, which makes the commit judge it by
  // the list.
  if (!listed) {
    auto step = co_await password_lease_access(admission, identity, request);
    if (!step) co_return std::unexpected(std::move(step.error()));
    if (const auto* refusal = std::get_if<HomeRefusal>(&*step)) {
      co_return detail::refused(request, refusal->reason, refusal->message);
    }
    credential = std::move(std::get<PasswordCredential>(*step));
  }
  // No stored request ever holds a password; a listed device's is ignored.
  request.access_password.reset();

  std::optional<home::HostHomePolicy> policy;
  {
    // The policy is copied out, so the network check runs without the guard and all later steps
    // see one generation.
    auto current = co_await admission.home().host_policy.read();
    policy = *current;
  }
  if (!policy) co_return detail::refused(request, Reason::plain(Kind::UpdateRequired), POLICY_NOT_CONFIGURED_TEXT);
  // The underlying error is not sent.
  if (auto revalidated = co_await network.revalidate(*policy); !revalidated) {
    co_return detail::refused(request, Reason::plain(Kind::InvalidPolicy), NETWORK_REVIEW_TEXT);
  }
  if (auto valid = pool.validate_home_endpoint(identity, endpoint); !valid) co_return std::unexpected(valid.error());

  // Receives the generation of the copied policy, so a renewal is judged against the same policy a
  // fresh lease would be built from.
  auto matched = co_await match_home_session(admission, pool, identity, request, endpoint, policy->generation);
  if (!matched) co_return std::unexpected(std::move(matched.error()));
  // An answer from the current lease needs no commit; the transaction ends with this coroutine.
  if (auto* current = std::get_if<CurrentAdmission>(&*matched)) co_return HomePreparation(std::move(*current));
  if (const auto* refusal = std::get_if<SessionRefusal>(&*matched)) {
    // reject leaves the session empty and the generation 0; both are filled in from the match, so
    // a device told to reconnect learns what is current.
    HomeRejection rejection = reject(request, refusal->refusal.reason, refusal->refusal.message);
    rejection.current_session_id = refusal->current_session_id;
    rejection.policy_generation = refusal->policy_generation;
    co_return HomePreparation(std::move(rejection));
  }
  // Null when the identity has no lease, otherwise the lease that a Replace takes over.
  ClientLeaseHandle predecessor = std::get<FreshAdmission>(*matched).predecessor;

  // Tested after matching, so renewals and repeated attempts have had their own answers. A request
  // that names no generation passes; one that knows 4 while the policy is at 5 is refused.
  if (request.known_policy_generation && *request.known_policy_generation != policy->generation) {
    co_return detail::refused(request, Reason::plain(Kind::StalePolicy), GENERATION_CHANGED_TEXT);
  }
  if (wants_internet && !policy->allow_home_internet) co_return detail::refused(request, detail::lan_only(), LAN_ONLY_TEXT);

  // The request is copied because a refusal from the build still needs its attempt id. The
  // endpoint can be moved, as nothing below uses it.
  FreshLease fresh{*policy, request, std::move(endpoint), std::move(credential), std::move(predecessor)};
  auto built = co_await build_home_lease(admission, std::move(transaction), std::move(fresh));
  if (!built) co_return std::unexpected(std::move(built.error()));
  if (const auto* refusal = std::get_if<HomeRefusal>(&*built)) {
    co_return detail::refused(request, refusal->reason, refusal->message);
  }
  co_return HomePreparation(std::move(std::get<PendingHomeAdmission>(*built)));
}

}  // namespace mesh_vpn::admission::home_admission
