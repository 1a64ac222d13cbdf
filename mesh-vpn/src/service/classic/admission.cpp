#include "service/classic/admission.hpp"

#include <utility>

#include "admission/classic.hpp"
#include "mesh_vpn/control.hpp"
#include "mesh_vpn/control/home.hpp"
#include "mesh_vpn/identity.hpp"
#include "platform/log.hpp"

namespace mesh_vpn::service::classic {

namespace classic_service_detail {

constexpr std::string_view TARGET = "mesh_vpn::service::classic";

platform::runtime::Task<VpnResult<admission::ClientLease>> admit(admission::GatewayAdmission& gateway,
                                                                 const std::string& sender,
                                                                 control::classic::ConnectRequest request) {
  {
    auto controller = co_await gateway.access_controller().read();
    if (!(*controller)->pub_key_allowed(sender)) {
      co_return std::unexpected(
          VpnError::security(std::string(admission::classic::IDENTITY_NOT_ALLOWED_TEXT)));
    }
  }
  if (auto valid = admission::classic::validate_routes(request.routes); !valid) {
    co_return std::unexpected(std::move(valid.error()));
  }
  auto checking = admission::classic::classic_credential(gateway, sender, std::move(request.password));
  auto credential = co_await std::move(checking);
  if (!credential) co_return std::unexpected(std::move(credential.error()));
  auto admitting = admission::classic::admit_classic_lease(gateway, sender, std::move(request.routes),
                                                           std::move(*credential));
  co_return co_await std::move(admitting);
}

}  // namespace classic_service_detail

platform::runtime::Task<void> process_admission_request(
    std::shared_ptr<const ControlSender> mesh, std::string sender, control::classic::ConnectRequest request,
    std::shared_ptr<admission::GatewayAdmission> admission, std::shared_ptr<telemetry::Telemetry> telemetry) {
  namespace detail = classic_service_detail;
  auto admitting = detail::admit(*admission, sender, std::move(request));
  VpnResult<admission::ClientLease> admitted = co_await std::move(admitting);
  VpnResult<std::vector<std::uint8_t>> encoded = std::unexpected(VpnError::state("unreachable"));
  if (admitted) {
    encoded = control::classic::encode_accepted(admitted->tunnel_ipv6, admitted->tunnel_ipv4);
  } else {
    telemetry->record_drop();
    const std::string label = identity::identity_label(sender);
    const std::string error_text = to_string(admitted.error());
    VLOG_WARN(detail::TARGET, "VPN client admission rejected", {"sender", label}, {"error", error_text});
    // Only a refusal of the client's right to connect is shown to it.
    const bool own_text = admitted.error().kind() == VpnError::Kind::Security;
    encoded =
        control::encode_rejected(own_text ? std::string_view(admitted.error().text()) : NOT_VALIDATED_TEXT);
  }
  auto answering =
      send_admission_response(std::move(mesh), std::move(sender), std::move(encoded), std::move(telemetry));
  co_await std::move(answering);
}

platform::runtime::Task<void> send_admission_response(std::shared_ptr<const ControlSender> mesh,
                                                      std::string sender,
                                                      VpnResult<std::vector<std::uint8_t>> encoded,
                                                      std::shared_ptr<telemetry::Telemetry> telemetry) {
  namespace detail = classic_service_detail;
  const std::string label = identity::identity_label(sender);
  if (!encoded) {
    telemetry->record_drop();
    const std::string error_text = to_string(encoded.error());
    VLOG_WARN(detail::TARGET, "VPN admission response encoding failed", {"sender", label},
              {"error", error_text});
    co_return;
  }
  auto sending = mesh->send_control(std::move(sender), std::move(*encoded));
  auto sent = co_await std::move(sending);
  if (!sent) {
    telemetry->record_drop();
    const std::string error_text = to_string(sent.error());
    VLOG_WARN(detail::TARGET, "VPN admission response failed", {"sender", label}, {"error", error_text});
  }
}

void refuse_home_admission(std::shared_ptr<const ControlSender> mesh, std::string sender,
                           const mesh_vpn::home::HomeAttemptId& attempt_id, AdmissionLaneSpawner& lanes,
                           std::shared_ptr<telemetry::Telemetry> telemetry) {
  namespace detail = classic_service_detail;
  telemetry->record_drop();
  const std::string label = identity::identity_label(sender);
  VLOG_WARN(detail::TARGET, "Vantorel admission refused by a VPN gateway", {"sender", label});
  const control::home::HomeRejection refusal{
      std::string(NOT_A_HOME_HOST_TEXT), attempt_id,
      mesh_vpn::home::HomeRejectionReason::plain(
          mesh_vpn::home::HomeRejectionReason::Kind::UnsupportedBackend),
      std::nullopt, 0};
  auto answer = send_admission_response(std::move(mesh), std::move(sender),
                                        control::home::encode_home_rejected(refusal), telemetry);
  if (!lanes.try_spawn(REFUSAL_LANE, std::move(answer))) telemetry->record_drop();
}

}  // namespace mesh_vpn::service::classic
