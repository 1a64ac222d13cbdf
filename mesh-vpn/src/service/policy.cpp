#include "service/policy.hpp"

namespace mesh_vpn::service {

PolicySet PolicySet::from_config(const config::AppConfig& config,
                                 std::shared_ptr<admission::GatewayAdmission> admission) {
  PolicySet set;
  if (config.gateway_identity) set.gateway_identity_ = std::make_shared<const std::string>(*config.gateway_identity);
  set.admission_ = std::move(admission);
  set.mode_ = config.mode;
  return set;
}

PolicySet PolicySet::with_home_authorization(home_authorization::HomeAuthorizationHandle authorization) const {
  PolicySet set = *this;
  set.home_authorization_ = std::move(authorization);
  return set;
}

VpnResult<std::shared_ptr<admission::GatewayAdmission>> PolicySet::gateway_admission() const {
  if (!admission_) return std::unexpected(VpnError::state("gateway admission is unavailable"));
  return admission_;
}

namespace attached {

VpnError missing_gateway_device() { return VpnError::state("VPN host service requires a packet device"); }

}  // namespace attached

}  // namespace mesh_vpn::service
