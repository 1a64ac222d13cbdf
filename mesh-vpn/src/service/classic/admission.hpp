#pragma once
// The plain gateway's admission task for a classic connection request, its answer, and its
// fixed refusal of Home requests. Every refusal of a connection request is answered: a
// security refusal with its own text, anything else with one fixed text (the detail only
// goes to the log).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "admission/gateway_admission.hpp"
#include "mesh_vpn/control/classic.hpp"
#include "mesh_vpn/home/ids.hpp"
#include "service/control_sender.hpp"
#include "telemetry/telemetry.hpp"

namespace mesh_vpn::service::classic {

// The admission lanes as the refusal of Home requests uses them: starts the task on the
// lane when it has room, else drops it unrun. The inbound pump's lanes implement it.
class AdmissionLaneSpawner {
 public:
  virtual ~AdmissionLaneSpawner() = default;
  virtual bool try_spawn(std::size_t lane, platform::runtime::Task<void> task) = 0;
};

// Both kinds of refusal go to the last lane.
inline constexpr std::size_t REFUSAL_LANE = 3;
inline constexpr std::string_view NOT_VALIDATED_TEXT = "VPN host could not validate the connection";
inline constexpr std::string_view NOT_A_HOME_HOST_TEXT =
    "This VPN gateway is not a Vantorel host. Vantorel apps cannot connect to it.";

// Admits or refuses, then answers the sender; always ends normally.
platform::runtime::Task<void> process_admission_request(
    std::shared_ptr<const ControlSender> mesh, std::string sender, control::classic::ConnectRequest request,
    std::shared_ptr<admission::GatewayAdmission> admission, std::shared_ptr<telemetry::Telemetry> telemetry);

// Sends the encoded answer; an encoding or sending failure is counted as a dropped payload
// and logged.
platform::runtime::Task<void> send_admission_response(std::shared_ptr<const ControlSender> mesh,
                                                      std::string sender,
                                                      VpnResult<std::vector<std::uint8_t>> encoded,
                                                      std::shared_ptr<telemetry::Telemetry> telemetry);

// A Home request to a plain gateway: counted as dropped, logged, and answered on the refusal
// lane when it has room (else counted once more and left unanswered).
void refuse_home_admission(std::shared_ptr<const ControlSender> mesh, std::string sender,
                           const mesh_vpn::home::HomeAttemptId& attempt_id, AdmissionLaneSpawner& lanes,
                           std::shared_ptr<telemetry::Telemetry> telemetry);

}  // namespace mesh_vpn::service::classic
