/*
 * Obtains the client's Home authorization by exchanging messages with the gateway over the mesh,
 * then feeds the admitted routes and tunnel addresses into the service start. One coroutine drives
 * a bounded series of attempts; within an attempt a single loop both listens on the control lane
 * and resends the encoded request. Payloads from other senders are ignored, and an acceptance or
 * rejection counts only if it carries the current attempt id. The request is state shared by all
 * attempts, and a rejection may rewrite it before the next one.
 */
#include "service/home/client_admission.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "admission/leases.hpp"
#include "mesh_vpn/control/home.hpp"
#include "mesh_vpn/identity.hpp"
#include "platform/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "platform/runtime/wake_scope.hpp"
#include "service/home/attempt_id.hpp"

namespace mesh_vpn::service::home {

namespace client_admission_detail {

namespace values = ::mesh_vpn::home;
namespace rt = platform::runtime;
using values::HomeRejectionReason;

inline constexpr std::string_view LOG_TARGET = "mesh_vpn::service::home";
inline constexpr std::string_view CANCELLED_TEXT = "Home preparation cancelled";

// Used both when run_attempt sees the cancellation itself and when a send reports it, so the
// caller gets the same error either way.
VpnError cancelled_error() {
  return VpnError::state(std::string(CANCELLED_TEXT));
}

std::string internet_debug(const std::optional<values::HomeInternetAccess>& access) {
  return access ? "Some(" + values::debug_string(*access) + ")" : "None";
}

// The DNS policy kind a host must admit for the request.
values::HomeDnsPolicyKind expected_dns(const values::HomeConnectRequest& request) {
  // Strictness is tested first and so wins in both modes. Without it, HomeOnly expects
  // CurrentNetwork and HomeInternet expects HostFallback; accept() turns an answer with another
  // kind into a security error.
  if (request.strict_dns) return values::HomeDnsPolicyKind::StrictHome;
  return request.mode == values::HomeConnectionMode::HomeOnly ? values::HomeDnsPolicyKind::CurrentNetwork
                                                              : values::HomeDnsPolicyKind::HostFallback;
}

// How an attempt ended without ending the admission.
enum class AttemptEnd : std::uint8_t { Unanswered, Retry };
using AttemptOutcome = std::variant<AttemptEnd, VpnResult<ClientAuthorization>>;

// What one control payload decided.
struct KeepWaiting {};
using PayloadOutcome = std::variant<KeepWaiting, AttemptEnd, VpnResult<ClientAuthorization>>;

// AttemptOver stands for a passed deadline as well as a failed send. run_attempt maps both to
// Unanswered, which makes run() drop the peer session.
enum class SendEnd : std::uint8_t { Sent, AttemptOver, Cancelled };

// Carries one admission from its first request to its result. The mesh, control lane and telemetry
// are held by reference, and the coroutines work on this object's members, so all of them must
// outlive the task from run().
class ClientAdmission {
 public:
  // host_ is computed from the member gateway_, because the parameter has been moved from by then.
  // This relies on gateway_ being declared before host_.
  ClientAdmission(values::HomeConnectRequest request, std::string gateway, ClientMesh& mesh,
                  ControlLane& control, rt::CancellationToken cancellation, telemetry::Telemetry& telemetry)
      : request_(std::move(request)),
        gateway_(std::move(gateway)),
        host_(identity::identity_label(gateway_)),
        mesh_(mesh),
        control_(control),
        cancellation_(std::move(cancellation)),
        telemetry_(telemetry) {}

  // An attempt that ends in Retry uses up one of the allowed attempts just as silence does. A host
  // that asks for a new attempt four times in a row therefore ends in home_unavailable.
  rt::Task<VpnResult<ClientAuthorization>> run() {
    VLOG_INFO(LOG_TARGET, "Home admission requested", {"host", host_}, {"mode", debug_name(request_.mode)},
              {"strict_dns", request_.strict_dns});
    for (unsigned number = 1; number <= ADMISSION_ATTEMPTS; ++number) {
      // Encoded anew for each attempt because reject() may have changed the request. After an
      // unanswered attempt it is unchanged, so the same attempt id goes out again and a late
      // answer to the earlier attempt still matches.
      auto encoded = control::home::encode_home_request(request_);
      if (!encoded) co_return std::unexpected(std::move(encoded.error()));
      auto attempt = run_attempt(number, std::move(*encoded));
      AttemptOutcome ended = co_await attempt;
      if (auto* done = std::get_if<VpnResult<ClientAuthorization>>(&ended)) co_return std::move(*done);
      // A retry the host asked for keeps the peer session; silence or a failed send drops it.
      if (std::get<AttemptEnd>(ended) == AttemptEnd::Unanswered) {
        // This also runs after the last unanswered attempt, so a later admission does not start on
        // the session that stayed silent. A failure to drop it ends the admission with that error.
        if (auto dropped = mesh_.invalidate_peer_session(gateway_); !dropped) {
          co_return std::unexpected(std::move(dropped.error()));
        }
      }
    }
    VLOG_WARN(LOG_TARGET, "Home host did not answer the admission request", {"host", host_},
              {"mode", debug_name(request_.mode)});
    co_return std::unexpected(VpnError::home_unavailable());
  }

 private:
  // Waits for the host's answer, resending every 5 s, until the attempt's 20 s are over. At
  // every wake-up: cancellation, then the deadline, then a control payload, then a due send.
  rt::Task<AttemptOutcome> run_attempt(unsigned number, std::vector<std::uint8_t> encoded) {
    // Fixed once per attempt, so resends do not extend it. With sends that complete at once they
    // go out at about 0, 5, 10 and 15 s; the one due at 20 s is never made, since the deadline is
    // checked first.
    const platform::Instant deadline = rt::now() + ADMISSION_ATTEMPT_LIMIT;
    // Starting at the present moment makes the first send due on the first pass, unless a payload
    // is already waiting.
    platform::Instant next_transmission = rt::now();
    rt::WakeScope events;
    auto cancelled = cancellation_.cancelled();
    std::optional<AttemptOutcome> outcome;
    while (!outcome) {
      if (cancellation_.is_cancelled()) {
        outcome.emplace(std::unexpected(cancelled_error()));
        break;
      }
      const platform::Instant now = rt::now();
      if (now >= deadline) {
        VLOG_WARN(LOG_TARGET, "Home admission response timed out", {"host", host_}, {"attempt", number});
        outcome.emplace(AttemptEnd::Unanswered);
        break;
      }
      // A receive still pending from an earlier pass or attempt is polled again instead of being
      // started a second time.
      if (!receive_.active()) receive_.start(control_.recv());
      if (receive_.poll()) {
        std::optional<ControlPayload> payload = receive_.take();
        // With the lane closed no answer can arrive any more, so this ends the whole admission and
        // not just the attempt.
        if (!payload) {
          outcome.emplace(std::unexpected(VpnError::mesh("Home response stream closed")));
          break;
        }
        // KeepWaiting matches neither branch below and leaves the outcome empty, so the loop goes
        // on.
        PayloadOutcome handled = handle_payload(std::move(*payload));
        if (auto* ended = std::get_if<AttemptEnd>(&handled)) {
          outcome.emplace(*ended);
        } else if (auto* done = std::get_if<VpnResult<ClientAuthorization>>(&handled)) {
          outcome.emplace(std::move(*done));
        }
        // Going back to the top handles waiting payloads before a due send, while cancellation and
        // the deadline are still checked between them. A stream of irrelevant payloads thus cannot
        // prolong the attempt.
        continue;
      }
      if (now >= next_transmission) {
        auto sending = transmit(deadline, encoded);
        const SendEnd sent = co_await sending;
        if (sent == SendEnd::Cancelled) {
          outcome.emplace(std::unexpected(cancelled_error()));
        } else if (sent == SendEnd::AttemptOver) {
          outcome.emplace(AttemptEnd::Unanswered);
        } else {
          // The interval counts from the end of the send, not its start: a send that takes 2 s
          // puts the next one 7 s after the first began.
          next_transmission = rt::now() + ADMISSION_RESEND_INTERVAL;
        }
        continue;
      }
      // The earlier of the two times is used, so a resend due past the deadline does not delay the
      // timeout. After a send that ended at 16 s the next is due at 21 s, yet the timer fires at
      // 20 s.
      rt::Sleep timer = rt::sleep_until(std::min(deadline, next_transmission));
      // Each result goes into its own variable so that all three sources are registered; joining
      // the calls with a short-circuiting operator could skip some. If one is ready already, the
      // coroutine does not suspend.
      const bool cancel_ready = events.watch(cancelled);
      const bool payload_ready = receive_.watch(events);
      const bool timer_ready = events.watch(timer);
      if (!cancel_ready && !payload_ready && !timer_ready) {
        auto woke = events.woken();
        co_await woke;
      }
      // The registrations last for one pass only. The cancellation wait and the receive live on
      // and are registered afresh next time, whereas the timer is a local of this pass.
      cancelled.abandon_wait();
      receive_.abandon_wait();
      timer.abandon_wait();
    }
    co_return std::move(*outcome);
  }

  // One send of the request, bounded by the attempt's deadline; cancellation comes first. A
  // failed send ends the attempt, and its error goes unreported.
  rt::Task<SendEnd> transmit(platform::Instant deadline, const std::vector<std::uint8_t>& encoded) {
    // The flag changes only on success, so failed sends leave the kind at 1. Once a send has
    // succeeded, later attempts use 0 as well.
    const std::uint8_t kind = sent_ ? 0 : 1;
    // The send takes its payload by value, and the caller needs the same bytes for the next
    // resend.
    std::vector<std::uint8_t> copy = encoded;
    rt::WakeScope events;
    rt::GatedWait<VpnResult<void>> send;
    // The send is polled in the loop below instead of being awaited directly, so that cancellation
    // or the deadline can cut it short.
    send.start(mesh_.send_admission_request(gateway_, std::move(copy), kind));
    auto cancelled = cancellation_.cancelled();
    rt::Sleep timer = rt::sleep_until(deadline);
    std::optional<SendEnd> end;
    while (!end) {
      if (cancellation_.is_cancelled()) {
        end = SendEnd::Cancelled;
        break;
      }
      // Checked before the send's result, so a send that finishes only as the deadline passes
      // counts as AttemptOver and leaves sent_ unchanged.
      if (rt::now() >= deadline) {
        end = SendEnd::AttemptOver;
        break;
      }
      if (send.poll()) {
        const VpnResult<void> result = send.take();
        if (result) sent_ = true;
        end = result ? SendEnd::Sent : SendEnd::AttemptOver;
        break;
      }
      const bool cancel_ready = events.watch(cancelled);
      const bool send_ready = send.watch(events);
      const bool timer_ready = events.watch(timer);
      if (!cancel_ready && !send_ready && !timer_ready) {
        auto woke = events.woken();
        co_await woke;
      }
      cancelled.abandon_wait();
      send.abandon_wait();
      timer.abandon_wait();
    }
    // The send may still be pending when cancellation or the deadline ended the loop; it is let go
    // here and not carried into a later attempt.
    send.reset();
    co_return *end;
  }

  // Sorts payloads into those that are skipped and those that decide. A payload from the gateway
  // without an endpoint, or one that does not decode, ends the admission with a security error,
  // with no further attempts.
  PayloadOutcome handle_payload(ControlPayload payload) {
    if (payload.sender != gateway_) return KeepWaiting{};
    if (!payload.endpoint) {
      return VpnResult<ClientAuthorization>(
          std::unexpected(VpnError::security("Home response lacks an authenticated circuit endpoint")));
    }
    // An endpoint that does not bind to the peer's live receive session only causes the payload to
    // be skipped; the request keeps being resent until a usable answer comes.
    if (!mesh_.validate_home_endpoint(gateway_, *payload.endpoint)) return KeepWaiting{};
    auto decoded = control::home::decode_home(payload.bytes);
    if (!decoded) {
      return VpnResult<ClientAuthorization>(
          std::unexpected(VpnError::security("Update your home host to connect")));
    }
    if (auto* accepted = std::get_if<control::home::HomeAcceptedMessage>(&*decoded)) {
      return accept(*accepted, *payload.endpoint);
    }
    if (auto* rejection = std::get_if<control::home::HomeRejection>(&*decoded)) return reject(*rejection);
    return KeepWaiting{};
  }

  // Checks the answer against the request before any state changes: first the attempt id, then the
  // policy, then the endpoint. Only after these is the evidence settled and telemetry updated.
  PayloadOutcome accept(const control::home::HomeAcceptedMessage& accepted,
                        const AuthenticatedEndpoint& endpoint) {
    const values::HomeAdmission& admission = accepted.admission;
    // An id replaced by reject() no longer matches, so a late acceptance of the old request is
    // ignored and not treated as an error.
    if (admission.attempt_id != request_.attempt_id) return KeepWaiting{};
    // Mode and DNS kind are the parts of the policy the client asked for, so they must come back
    // as requested. The routes and tunnel addresses are the host's to choose and are not compared.
    if (admission.policy.mode != request_.mode || admission.policy.dns != expected_dns(request_)) {
      return VpnResult<ClientAuthorization>(
          std::unexpected(VpnError::security("Home host changed the requested policy")));
    }
    // The check in handle_payload releases its binding at once, so it guarantees nothing by now.
    // Here a failure is returned as an error instead of being skipped.
    if (auto live = mesh_.validate_home_endpoint(gateway_, endpoint); !live) {
      return VpnResult<ClientAuthorization>(std::unexpected(std::move(live.error())));
    }
    mesh_.acknowledge_admission_evidence(gateway_);
    VLOG_INFO(LOG_TARGET, "Home admission accepted", {"host", host_}, {"mode", debug_name(request_.mode)},
              {"dns", debug_name(admission.policy.dns)},
              {"home_internet", internet_debug(accepted.internet)});
    apply_home_internet(telemetry_, accepted.internet);
    ClientAuthorization authorization = ClientAuthorization::bind(
        home_authorization::HomeAuthorizationHandle::create(admission, endpoint, true, rt::clock()));
    authorization.access_password = request_.access_password;
    // Both calls receive the same shared record, because telemetry tells authorizations apart by
    // it. A failure of either ends the admission with that error, and the new authorization is not
    // returned.
    if (auto bound = telemetry_.bind_home_dns(authorization.dns_telemetry); !bound) {
      return VpnResult<ClientAuthorization>(std::unexpected(std::move(bound.error())));
    }
    if (auto adopted = telemetry_.adopt_home_dns(authorization.dns_telemetry, accepted.observation);
        !adopted) {
      return VpnResult<ClientAuthorization>(std::unexpected(std::move(adopted.error())));
    }
    return VpnResult<ClientAuthorization>(std::move(authorization));
  }

  // StaleSession and ReconnectRequired rewrite the request and ask for another attempt; other
  // reasons are final and go back to the caller with the host's message.
  PayloadOutcome reject(const control::home::HomeRejection& rejection) {
    if (rejection.attempt_id != request_.attempt_id) return KeepWaiting{};
    // A refusal is an answer too, so the evidence of the sent request is settled just as for an
    // acceptance.
    mesh_.acknowledge_admission_evidence(gateway_);
    const HomeRejectionReason::Kind kind = rejection.reason.kind();
    if (kind == HomeRejectionReason::Kind::StaleSession ||
        kind == HomeRejectionReason::Kind::ReconnectRequired) {
      // A new id keeps further answers to the refused request from being taken for answers to the
      // rewritten one.
      auto fresh = attempt_id();
      if (!fresh) return VpnResult<ClientAuthorization>(std::unexpected(std::move(fresh.error())));
      request_.attempt_id = *fresh;
      // A stale session starts over as an Initial request, so the session id and policy generation
      // must be cleared with it. Otherwise the request becomes a Replace of the session the host
      // named.
      if (kind == HomeRejectionReason::Kind::StaleSession) {
        request_.operation = values::HomeAdmissionOperation::Initial;
        request_.session_id = std::nullopt;
        request_.known_policy_generation = std::nullopt;
      } else {
        request_.operation = values::HomeAdmissionOperation::Replace;
        request_.session_id = rejection.current_session_id;
        // A generation the type refuses is sent as absent and does not fail the admission.
        auto generation = values::HomePolicyGeneration::create(rejection.policy_generation);
        request_.known_policy_generation =
            generation ? std::optional<values::HomePolicyGeneration>(*generation) : std::nullopt;
      }
      return AttemptEnd::Retry;
    }
    VLOG_WARN(LOG_TARGET, "Home admission refused", {"host", host_}, {"mode", debug_name(request_.mode)},
              {"reason", values::debug_string(rejection.reason)});
    // The refusal is stored in the status state as well as returned, so status listeners learn of
    // it although no authorization results.
    if (kind == HomeRejectionReason::Kind::HomeInternetRefused) {
      apply_home_internet(telemetry_,
                          values::HomeInternetAccess::refused(rejection.reason.internet_refusal()));
    }
    return VpnResult<ClientAuthorization>(
        std::unexpected(VpnError::home_rejected(rejection.reason, rejection.message)));
  }

  // Changed only by reject(); run() reads it when encoding, and accept() compares the answer with
  // it.
  values::HomeConnectRequest request_;
  const std::string gateway_;
  const std::string host_;
  ClientMesh& mesh_;
  ControlLane& control_;
  const rt::CancellationToken cancellation_;
  telemetry::Telemetry& telemetry_;
  // Set by the first send that completed, for the whole admission.
  bool sent_ = false;
  // Kept across attempts and sends: a payload that arrives meanwhile stays queued.
  rt::GatedWait<std::optional<ControlPayload>> receive_;
};

}  // namespace client_admission_detail

::mesh_vpn::home::HomeConnectRequest initial_request(const ::mesh_vpn::home::HomeClientProfile& profile,
                                                     const config::AppConfig& config,
                                                     const SharingAdvertisement& advertisement,
                                                     ::mesh_vpn::home::HomeAttemptId attempt_id) {
  namespace values = ::mesh_vpn::home;
  // Each mode has its own strict DNS preference, and only that of the requested mode is sent.
  const bool internet = profile.requested_mode == values::HomeConnectionMode::HomeInternet;
  // Without a visibility the client has no sharing state: the capability bit is left out, the
  // hidden flag is false, and a stored revision of 7, say, is sent as 0.
  const bool sharing = advertisement.visibility.has_value();
  return values::HomeConnectRequest{
      .version = control::home::HOME_CONTROL_VERSION,
      .supported_capabilities = control::home::HOME_CAPABILITIES | (sharing ? HOME_SHARING_CAPABILITY : 0),
      .required_capabilities = control::home::HOME_CAPABILITIES,
      .attempt_id = attempt_id,
      .operation = values::HomeAdmissionOperation::Initial,
      .mode = profile.requested_mode,
      .strict_dns =
          internet ? profile.dns_preferences.home_internet_strict : profile.dns_preferences.home_only_strict,
      .access_password = config.home_access_password,
      .sharing_hidden = advertisement.visibility == values::sharing::SharingVisibility::Hidden,
      .directory_revision = sharing ? advertisement.directory_revision : 0,
  };
}

// The admission object lives in this coroutine's frame until run() finishes. The reference
// parameters must stay valid just as long.
platform::runtime::Task<VpnResult<ClientAuthorization>> authenticate_home_client(
    SharingAdvertisement advertisement, ClientMesh& mesh, ControlLane& control,
    const config::AppConfig& config, platform::runtime::CancellationToken cancellation,
    telemetry::Telemetry& telemetry) {
  // Both settings are checked before an id is drawn or a message sent, so a missing one shows up
  // as a configuration error and not as a timeout.
  if (!config.gateway_identity) co_return std::unexpected(VpnError::config("Home gateway is missing"));
  if (!config.home_client) co_return std::unexpected(VpnError::config("Home intent is missing"));
  auto first_attempt = attempt_id();
  if (!first_attempt) co_return std::unexpected(std::move(first_attempt.error()));
  client_admission_detail::ClientAdmission admission(
      initial_request(*config.home_client, config, advertisement, *first_attempt), *config.gateway_identity,
      mesh, control, std::move(cancellation), telemetry);
  auto running = admission.run();
  co_return co_await running;
}

// A failed client admission returns before the relay attachment gate is settled; outside the
// client role the gate is settled at once.
platform::runtime::Task<VpnResult<ServiceAdmission>> prepare_service_admission(
    config::AppConfig config, SharingAdvertisement advertisement, ClientMesh& mesh, ControlLane& control,
    platform::runtime::CancellationToken cancellation, telemetry::Telemetry& telemetry) {
  // The config parameter is moved from here, so later code must use prepared.config. The tunnel
  // addresses start as the gateway's own and are replaced only in the client role.
  ServiceAdmission prepared{.config = std::move(config),
                            .authorization = std::nullopt,
                            .tunnel_ipv4 = ::mesh_vpn::admission::GATEWAY_TUNNEL_IPV4,
                            .tunnel_ipv6 = GATEWAY_TUNNEL_IPV6};
  if (prepared.config.mode == mesh_vpn::config::VpnMode::Client) {
    auto admitting = authenticate_home_client(advertisement, mesh, control, prepared.config,
                                              std::move(cancellation), telemetry);
    VpnResult<ClientAuthorization> admitted = co_await admitting;
    if (!admitted) co_return std::unexpected(std::move(admitted.error()));
    // This refers to data reached through admitted, so the routes and addresses are copied out
    // before admitted is moved into the result below.
    const ::mesh_vpn::home::HomeAdmission& admission = admitted->handle.admission();
    prepared.config.routes = admission.policy.route_list();
    prepared.tunnel_ipv4 = admission.tunnel_ip;
    prepared.tunnel_ipv6 = admission.tunnel_ipv6;
    prepared.authorization = std::move(*admitted);
  }
  settle_relay_attachment(mesh);
  co_return prepared;
}

}  // namespace mesh_vpn::service::home
