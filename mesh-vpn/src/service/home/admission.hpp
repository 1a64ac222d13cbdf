#pragma once
// Host-side Home admission: one Home connect request, as an admission lane runs it, from its
// decoded form to exactly one end: a rejection, a probe answer, a failure answer (Busy), an
// acceptance of a committed or current session sent through the guarded Home send, or an
// error when no answer went out. The preparation decides who is admitted; this task readies
// the lease's Home forwarder, commits, and answers.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "admission/gateway_admission.hpp"
#include "admission/home_admission/preparation.hpp"
#include "home_authorization/authorization.hpp"
#include "mesh_vpn/home/admission.hpp"
#include "relay_lib/circuit/types.hpp"
#include "service/control_sender.hpp"

namespace mesh_vpn::service::home {

// The service's packet device as Home admission and retirement use it: it readies and
// retires the per-lease Home forwarder of a lease. The user-space gateway implements it.
class HomePacketDevice {
 public:
  virtual ~HomePacketDevice() = default;
  // Runs the lease's forwarder stack, registered under the lease's Home session id.
  virtual platform::runtime::Task<VpnResult<void>> prepare_home(admission::ClientLeaseHandle lease) = 0;
  // Drains the lease's authorization and stops its forwarder, when there is one.
  virtual platform::runtime::Task<VpnResult<void>> retire_home(admission::ClientLeaseHandle lease) = 0;
};

// What Home admission asks of the mesh pool besides the preparation's endpoint checks.
class HomeAdmissionMesh : public admission::home_admission::HomeAdmissionPool, public ControlSender {
 public:
  // Drops the network engine's cached peer session with the identity.
  virtual VpnResult<void> invalidate_peer_session(std::string_view identity) const = 0;
  // Sends a payload of the device's Home session under the guard, which it consumes.
  virtual platform::runtime::Task<VpnResult<relay_lib::circuit::CircuitId>> send_home_data(
      std::string identity, home_authorization::HomeSendGuard guard,
      std::vector<std::uint8_t> payload) const = 0;
  // Binds received endpoints for Home authorizations.
  virtual std::shared_ptr<const home_authorization::HomeEndpointBinder> endpoint_binder() const = 0;
};

// The long-lived objects one admission run shares.
struct HomeAdmissionServices {
  std::shared_ptr<HomePacketDevice> device;
  std::shared_ptr<admission::GatewayAdmission> admission;
  std::shared_ptr<const HomeAdmissionMesh> mesh;
  std::shared_ptr<const admission::home_admission::HomeNetworkCheck> network;
  std::shared_ptr<const admission::home_admission::HomeHostGate> host;  // may be null
};

inline constexpr std::string_view ADMISSION_FAILED_TEXT = "Home admission could not be prepared";
inline constexpr std::string_view PROBE_WITHOUT_ADMISSION_TEXT = "Home probe lacks an admission";
inline constexpr std::string_view ACCEPTED_LEASE_GONE_TEXT = "Home Accepted lease is no longer current";
inline constexpr std::string_view ACCEPTED_AUTHORIZATION_CHANGED_TEXT = "Home Accepted authorization changed";
inline constexpr std::string_view LEASE_NOT_CURRENT_TEXT = "Home lease is no longer current";

// Success once an answer was handed to the mesh; otherwise the error of the step that
// stopped the run, unchanged.
platform::runtime::Task<VpnResult<void>> process_home_admission(
    HomeAdmissionServices services, std::string identity, mesh_vpn::home::HomeConnectRequest request,
    home_authorization::AuthenticatedEndpoint endpoint);

}  // namespace mesh_vpn::service::home
