/*
 * Decides whether an access password earns a lease, with the cheap tests first: session, verifier,
 * password present, one keyed digest, attempt limit, and last the full check behind a gate. The
 * outcome is a credential or a refusal, while a failing gate, worker or verifier is an error. One
 * verifier is held across all the waits and compared with the installed one at the end, so a
 * credential from a replaced verifier is not handed out.
 */
#include "admission/home_admission/password_step.hpp"

#include <algorithm>

#include "mesh_vpn/identity.hpp"
#include "platform/log.hpp"
#include "platform/runtime/runtime.hpp"

namespace mesh_vpn::admission::home_admission {

namespace password_step_detail {

constexpr std::string_view TARGET = "mesh_vpn::admission::home_admission";

// A refusal travels as a successful result; unexpected is kept for failures. The message is a
// view, so it must outlive the outcome, as the text constants do.
VpnResult<PasswordStepOutcome> refuse(home::HomeRejectionReason reason, std::string_view message) {
  return PasswordStepOutcome(HomeRefusal{reason, message});
}

VpnResult<PasswordStepOutcome> no_password_access() {
  return refuse(home::HomeRejectionReason::access_denied(home::HomeAccessDenial::DeviceNotAllowed),
                NO_PASSWORD_ACCESS_TEXT);
}

// The credential of the identity's current lease when the installed verifier issued it, with
// the session it belongs to.
struct CurrentCredential {
  PasswordCredential credential;
  home::HomeSessionId session_id;
};

std::optional<CurrentCredential> current_credential(const ClientLeaseHandle& lease,
                                                    const HomePasswordAccess& access) {
  if (!lease || !lease->lease().home) return std::nullopt;
  const HomeLease& home = *lease->lease().home;
  // A lease admitted through the allowed list has no credential, and one from an earlier verifier
  // counts as none.
  if (!home.credential() || !access.is_current(*home.credential())) return std::nullopt;
  return CurrentCredential{*home.credential(), home.authorization().admission().session_id};
}

}  // namespace password_step_detail

platform::runtime::Task<VpnResult<PasswordStepOutcome>> password_lease_access(
    GatewayAdmission& admission, std::string identity, home::HomeConnectRequest request) {
  namespace rt = platform::runtime;
  namespace detail = password_step_detail;
  HomePasswordAccess& access = *admission.password_access();

  const ClientLeaseHandle lease = co_await admission.by_identity(identity);
  const std::optional<detail::CurrentCredential> held = detail::current_credential(lease, access);
  // Tested before the password, so a renewal naming session A while the identity holds B gets
  // StaleSession even with the right password.
  if (request.operation == home::HomeAdmissionOperation::Renew &&
      (!held || request.session_id != held->session_id)) {
    co_return detail::refuse(home::HomeRejectionReason::plain(home::HomeRejectionReason::Kind::StaleSession),
                             SESSION_EXPIRED_TEXT);
  }
  // The shared pointer keeps this verifier alive if another is installed during the waits below.
  const password_access::SharedVerifier verifier = access.current();
  if (!verifier) co_return detail::no_password_access();
  if (!request.access_password) {
    co_return detail::refuse(home::HomeRejectionReason::plain(home::HomeRejectionReason::Kind::PasswordRequired),
                             PASSWORD_REQUIRED_TEXT);
  }
  // The view points into the request, which is a by-value parameter and so lives in the coroutine
  // frame across the waits.
  const std::string_view password = request.access_password->expose();
  // The generation goes into the credential so that the commit check can later tell whether the
  // same verifier is still installed.
  PasswordCredential presented{verifier->credential_token(password), verifier->generation()};
  // A renewal with the password that admitted the lease costs one keyed digest.
  if (held && held->credential == presented) co_return PasswordStepOutcome(std::move(presented));

  const std::string label = identity::identity_label(identity);
  // Asked before the gate, so an identity over its limit does not queue for a verification.
  if (!access.admit_attempt(identity, rt::now())) {
    VLOG_WARN(detail::TARGET, "Home access password attempts limited", {"client", label});
    co_return detail::refuse(home::HomeRejectionReason::plain(home::HomeRejectionReason::Kind::Busy),
                             ATTEMPTS_LIMITED_TEXT);
  }
  auto acquired = co_await access.verification_gate().acquire();
  if (!acquired) co_return std::unexpected(VpnError::state("Home password verification gate closed"));
  // The gate's permit moves into the check instead of staying with this coroutine.
  auto job = access.check(std::move(*acquired), verifier, platform::SecretString(password));
  auto joined = co_await std::move(job);
  // Three results are told apart here: a failed worker, an error from the verifier, and a plain
  // false. Only the plain false counts as a failed attempt.
  if (!joined) co_return std::unexpected(VpnError::state("Home password verification worker failed"));
  VpnResult<bool> verified = std::move(*joined);
  if (!verified) co_return std::unexpected(std::move(verified.error()));
  if (!*verified) {
    access.record_failed_attempt(identity, rt::now());
    VLOG_WARN(detail::TARGET, "Home access password rejected", {"client", label});
    co_return detail::refuse(home::HomeRejectionReason::plain(home::HomeRejectionReason::Kind::PasswordRejected),
                             PASSWORD_REJECTED_TEXT);
  }
  // The owner may have changed the password while it was checked.
  if (access.current() != verifier) co_return detail::no_password_access();
  if (!held) VLOG_INFO(detail::TARGET, "Home access password accepted", {"client", label});
  co_return PasswordStepOutcome(std::move(presented));
}

}  // namespace mesh_vpn::admission::home_admission
