#pragma once
// The few settings the packet pumps consult, in one record that is shared and never changed
// once shared; and the checks the attached service runner makes before it starts workers.

#include <memory>
#include <optional>
#include <string>

#include "home_authorization/authorization.hpp"
#include "admission/gateway_admission.hpp"
#include "mesh_vpn/config.hpp"
#include "mesh_vpn/error.hpp"

namespace mesh_vpn::service {

class PolicySet {
 public:
  // Takes the gateway identity and the mode from the configuration; no Home authorization.
  static PolicySet from_config(const config::AppConfig& config,
                               std::shared_ptr<admission::GatewayAdmission> admission);

  const std::shared_ptr<const std::string>& gateway_identity() const { return gateway_identity_; }
  config::VpnMode mode() const { return mode_; }
  const std::optional<home_authorization::HomeAuthorizationHandle>& home_authorization() const {
    return home_authorization_;
  }
  // The client role keeps the Home authorization its admission gave it.
  PolicySet with_home_authorization(home_authorization::HomeAuthorizationHandle authorization) const;
  // The gateway admission, or the service state error "gateway admission is unavailable".
  VpnResult<std::shared_ptr<admission::GatewayAdmission>> gateway_admission() const;

 private:
  std::shared_ptr<const std::string> gateway_identity_;
  std::shared_ptr<admission::GatewayAdmission> admission_;
  std::optional<home_authorization::HomeAuthorizationHandle> home_authorization_;
  config::VpnMode mode_ = config::VpnMode::Client;
};

namespace attached {

// The service state error "VPN host service requires a packet device".
VpnError missing_gateway_device();

}  // namespace attached

}  // namespace mesh_vpn::service
