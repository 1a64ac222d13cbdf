#include "service/home/admission.hpp"

#include <optional>
#include <utility>
#include <variant>

#include "admission/home_admission/commit.hpp"
#include "mesh_vpn/control/home.hpp"
#include "mesh_vpn/control/rejection.hpp"
#include "mesh_vpn/identity.hpp"
#include "platform/log.hpp"
#include "platform/runtime/time.hpp"

namespace mesh_vpn::service::home {

namespace home_admission_run_detail {

namespace rt = platform::runtime;
namespace values = ::mesh_vpn::home;
namespace prep = admission::home_admission;
using home_authorization::AuthenticatedEndpoint;
using home_authorization::HomeAuthorizationHandle;

constexpr std::string_view TARGET = "mesh_vpn::service::home";

// What the log events say about the run.
struct RunLabels {
  std::string identity;  // shortened
  values::HomeAdmissionOperation operation;
  values::HomeConnectionMode mode;
};

// An admission to answer: committed now, or the device's current one.
struct Admitted {
  values::HomeAdmission admission;
  bool current = false;
};

VpnError security(std::string_view text) {
  return VpnError::security(std::string(text));
}

control::home::HomeRejection wire_rejection(const prep::HomeRejection& rejection) {
  return control::home::HomeRejection{rejection.message, rejection.attempt_id, rejection.reason,
                                      rejection.current_session_id, rejection.policy_generation};
}

// The access-denial code the refusal log keeps: the wire detail less one.
std::uint8_t denial_code(const values::HomeRejectionReason& reason) {
  const auto wire = control::home::rejection::rejection_to_wire(reason);
  return wire && wire->access_denial > 0 ? static_cast<std::uint8_t>(wire->access_denial - 1) : 0;
}

std::string internet_field(const values::HomeInternetAccess& access) {
  return "Some(" + values::debug_string(access) + ")";
}

// The endpoint must still be the identity's live one; unless `keep_session`, the engine's
// cached peer session goes, so the next send to the device sets up a fresh one.
VpnResult<void> ready_to_answer(const HomeAdmissionMesh& mesh, const std::string& identity,
                                const AuthenticatedEndpoint& endpoint, bool keep_session) {
  if (auto valid = mesh.validate_home_endpoint(identity, endpoint); !valid) return valid;
  if (!keep_session) return mesh.invalidate_peer_session(identity);
  return {};
}

rt::Task<VpnResult<void>> answer_rejection(const HomeAdmissionServices& services, const std::string& identity,
                                           const RunLabels& labels, const AuthenticatedEndpoint& endpoint,
                                           const prep::HomeRejection& rejection) {
  const std::string reason = values::debug_string(rejection.reason);
  VLOG_WARN(TARGET, "Home admission refused", {"identity", labels.identity},
            {"operation", values::debug_string(labels.operation)},
            {"mode", values::debug_string(labels.mode)}, {"reason", reason});
  if (rejection.reason.kind() == values::HomeRejectionReason::Kind::AccessDenied) {
    services.admission->refusals().record(identity, denial_code(rejection.reason), rt::now());
  }
  // A device that replaces or renews keeps its session: it still has one to go back to.
  const bool keep_session = labels.operation == values::HomeAdmissionOperation::Replace ||
                            labels.operation == values::HomeAdmissionOperation::Renew;
  if (auto ready = ready_to_answer(*services.mesh, identity, endpoint, keep_session); !ready) {
    co_return std::unexpected(std::move(ready.error()));
  }
  auto encoded = control::home::encode_home_rejected(wire_rejection(rejection));
  if (!encoded) co_return std::unexpected(std::move(encoded.error()));
  auto sending = services.mesh->send_control(identity, std::move(*encoded));
  co_return co_await std::move(sending);
}

rt::Task<VpnResult<void>> answer_probe(const HomeAdmissionServices& services, const std::string& identity,
                                       const RunLabels& labels, const AuthenticatedEndpoint& endpoint,
                                       const values::HomeAdmission& would_be) {
  VLOG_INFO(TARGET, "Home probe admitted without a lease", {"identity", labels.identity},
            {"mode", values::debug_string(labels.mode)});
  const std::optional<values::HomeInternetAccess> internet = services.admission->home_internet_access();
  const std::optional<values::HomeDnsObservation> no_observation;
  auto encoded = control::home::encode_home_accepted_parts(would_be, no_observation, internet);
  if (!encoded) co_return std::unexpected(std::move(encoded.error()));
  if (auto ready = ready_to_answer(*services.mesh, identity, endpoint, false); !ready) {
    co_return std::unexpected(std::move(ready.error()));
  }
  auto sending = services.mesh->send_control(identity, std::move(*encoded));
  co_return co_await std::move(sending);
}

rt::Task<VpnResult<void>> answer_failure(const HomeAdmissionServices& services, const std::string& identity,
                                         const RunLabels& labels, const AuthenticatedEndpoint& endpoint,
                                         const values::HomeAttemptId& attempt_id, const VpnError& error) {
  const std::string error_text = to_string(error);
  VLOG_WARN(TARGET, "Home admission could not be prepared", {"identity", labels.identity},
            {"operation", values::debug_string(labels.operation)},
            {"mode", values::debug_string(labels.mode)}, {"error", error_text});
  const control::home::HomeRejection failure{
      std::string(ADMISSION_FAILED_TEXT), attempt_id,
      values::HomeRejectionReason::plain(values::HomeRejectionReason::Kind::Busy), std::nullopt, 0};
  auto encoded = control::home::encode_home_rejected(failure);
  if (!encoded) co_return std::unexpected(std::move(encoded.error()));
  if (auto ready = ready_to_answer(*services.mesh, identity, endpoint, false); !ready) {
    co_return std::unexpected(std::move(ready.error()));
  }
  auto sending = services.mesh->send_control(identity, std::move(*encoded));
  co_return co_await std::move(sending);
}

// Readies the lease's forwarder and commits; a failure retires the forwarder again. The
// pending admission is released before this returns, committed or not. The outer error is a
// failed retirement, which ends the run without an answer; the inner one is answered.
rt::Task<VpnResult<VpnResult<Admitted>>> forward_and_commit(
    const HomeAdmissionServices& services, std::optional<prep::PendingHomeAdmission> pending) {
  const admission::ClientLeaseHandle lease = pending->lease();
  auto preparing = services.device->prepare_home(lease);
  VpnResult<void> prepared = co_await std::move(preparing);
  std::optional<VpnError> failure;
  if (prepared) {
    auto committing = prep::commit_home_admission(*services.admission, *pending, *services.mesh);
    auto committed = co_await std::move(committing);
    pending.reset();
    if (committed) {
      Admitted admitted{std::move(*committed), false};
      VpnResult<Admitted> granted(std::move(admitted));
      co_return granted;
    }
    failure.emplace(std::move(committed.error()));
  } else {
    failure.emplace(std::move(prepared.error()));
  }
  pending.reset();
  auto retiring = services.device->retire_home(lease);
  auto retired = co_await std::move(retiring);
  // With the forwarder perhaps still running, no answer goes out.
  if (!retired) co_return std::unexpected(std::move(retired.error()));
  VpnResult<Admitted> failed = std::unexpected(std::move(*failure));
  co_return failed;
}

// The identity's live lease must still be the one whose authorization carries `admitted`,
// and live; the answer goes through the guarded Home send of that authorization as seen
// through the request's endpoint.
rt::Task<VpnResult<void>> answer_acceptance(const HomeAdmissionServices& services,
                                            const std::string& identity, const RunLabels& labels,
                                            const AuthenticatedEndpoint& endpoint, const Admitted& admitted) {
  admission::GatewayAdmission& gateway = *services.admission;
  const admission::ClientLeaseHandle lease = co_await gateway.by_identity(identity);
  if (!lease) co_return std::unexpected(security(ACCEPTED_LEASE_GONE_TEXT));
  const HomeAuthorizationHandle* authorization = lease->authorization();
  const values::HomeAdmission& granted = admitted.admission;
  if (authorization == nullptr || authorization->admission().session_id != granted.session_id ||
      authorization->admission().policy != granted.policy ||
      authorization->admission().tunnel_ip != granted.tunnel_ip ||
      authorization->admission().tunnel_ipv6 != granted.tunnel_ipv6) {
    co_return std::unexpected(security(ACCEPTED_AUTHORIZATION_CHANGED_TEXT));
  }
  {
    auto maps = co_await gateway.leases().read();
    if (!maps->is_current(*lease) || !lease->is_active_at(gateway.now_milliseconds())) {
      co_return std::unexpected(security(LEASE_NOT_CURRENT_TEXT));
    }
    if (auto live = authorization->ensure_live(); !live) co_return std::unexpected(std::move(live.error()));
  }
  auto bound = authorization->for_received(services.mesh->endpoint_binder(), identity, endpoint);
  if (!bound) co_return std::unexpected(std::move(bound.error()));
  std::optional<values::HomeDnsObservation> observation;
  if (auto snapshot = bound->dns_observation_snapshot(); snapshot) {
    observation = std::move(*snapshot);
  } else {
    if (auto live = bound->ensure_live(); !live) co_return std::unexpected(std::move(live.error()));
    const std::string error_text = to_string(snapshot.error());
    VLOG_WARN(TARGET, "Home DNS observation is unavailable", {"error", error_text});
  }
  const std::optional<values::HomeInternetAccess> internet = gateway.home_internet_access();
  if (labels.operation != values::HomeAdmissionOperation::Renew) {
    const std::string internet_text = internet_field(*internet);
    VLOG_INFO(TARGET, "Home admission accepted", {"identity", labels.identity},
              {"operation", values::debug_string(labels.operation)},
              {"mode", values::debug_string(labels.mode)}, {"home_internet", internet_text});
  }
  auto encoded = control::home::encode_home_accepted_parts(granted, observation, internet);
  if (!encoded) co_return std::unexpected(std::move(encoded.error()));
  // A device answered from its current session keeps its peer session.
  if (auto ready = ready_to_answer(*services.mesh, identity, endpoint, admitted.current); !ready) {
    co_return std::unexpected(std::move(ready.error()));
  }
  auto guarding = bound->begin_send();
  auto guard = co_await std::move(guarding);
  if (!guard) co_return std::unexpected(std::move(guard.error()));
  auto sending = services.mesh->send_home_data(identity, std::move(*guard), std::move(*encoded));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return VpnResult<void>();
}

}  // namespace home_admission_run_detail

platform::runtime::Task<VpnResult<void>> process_home_admission(
    HomeAdmissionServices services, std::string identity, mesh_vpn::home::HomeConnectRequest request,
    home_authorization::AuthenticatedEndpoint endpoint) {
  namespace detail = home_admission_run_detail;
  namespace prep = admission::home_admission;
  using Operation = mesh_vpn::home::HomeAdmissionOperation;
  const detail::RunLabels labels{identity::identity_label(identity), request.operation, request.mode};
  const mesh_vpn::home::HomeAttemptId attempt_id = request.attempt_id;

  auto preparing = prep::prepare_home_admission(*services.admission, *services.mesh, *services.network,
                                                identity, std::move(request), endpoint, services.host.get());
  VpnResult<prep::HomePreparation> prepared = co_await std::move(preparing);

  VpnResult<detail::Admitted> outcome =
      std::unexpected(VpnError::state("Home admission state is unavailable"));
  if (!prepared) {
    outcome = std::unexpected(std::move(prepared.error()));
  } else if (const auto* rejection = std::get_if<prep::HomeRejection>(&*prepared)) {
    co_return co_await detail::answer_rejection(services, identity, labels, endpoint, *rejection);
  } else if (auto* current = std::get_if<prep::CurrentAdmission>(&*prepared)) {
    VLOG_DEBUG(detail::TARGET, "Home admission confirmed the current session", {"identity", labels.identity},
               {"operation", mesh_vpn::home::debug_string(labels.operation)},
               {"mode", mesh_vpn::home::debug_string(labels.mode)});
    // The answer names the attempt it answers: a renewal's or a retransmission's own id, not
    // the id of the request that created the session.
    current->admission.attempt_id = current->attempt_id;
    detail::Admitted confirmed{std::move(current->admission), true};
    outcome = std::move(confirmed);
  } else {
    std::optional<prep::PendingHomeAdmission> pending(
        std::move(std::get<prep::PendingHomeAdmission>(*prepared)));
    if (labels.operation == Operation::Probe) {
      const home_authorization::HomeAuthorizationHandle* authorization = pending->lease()->authorization();
      if (authorization == nullptr) co_return std::unexpected(detail::security(PROBE_WITHOUT_ADMISSION_TEXT));
      const mesh_vpn::home::HomeAdmission would_be = authorization->admission();
      // Uncommitted: its authorization is cancelled and its address goes back.
      pending.reset();
      co_return co_await detail::answer_probe(services, identity, labels, endpoint, would_be);
    }
    auto committing = detail::forward_and_commit(services, std::move(pending));
    auto committed = co_await std::move(committing);
    if (!committed) co_return std::unexpected(std::move(committed.error()));
    outcome = std::move(*committed);
  }
  if (!outcome) {
    co_return co_await detail::answer_failure(services, identity, labels, endpoint, attempt_id,
                                              outcome.error());
  }
  co_return co_await detail::answer_acceptance(services, identity, labels, endpoint, *outcome);
}

}  // namespace mesh_vpn::service::home
