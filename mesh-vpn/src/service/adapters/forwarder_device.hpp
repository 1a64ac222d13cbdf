#pragma once
// The Home forwarder registry as the packet device of Home admission and retirement. A
// lease's forwarder needs what the lease table does not keep: the lease's resolver
// arrangement is derived again from the admitted request and the host policy, resolvers and
// resolver transport the admission state holds now, the same way the lease was built. Should
// the host policy have changed since, the registry refuses the inconsistent context, as the
// admission's commit check would.

#include <memory>

#include "admission/gateway_admission.hpp"
#include "service/home/admission.hpp"
#include "userspace_gateway/home_forwarder/forwarders.hpp"

namespace mesh_vpn::service::adapters {

class ForwarderPacketDevice final : public home::HomePacketDevice {
 public:
  ForwarderPacketDevice(std::shared_ptr<userspace_gateway::home_forwarder::HomeGatewayForwarders> forwarders,
                        std::shared_ptr<admission::GatewayAdmission> admission)
      : forwarders_(std::move(forwarders)), admission_(std::move(admission)) {}

  // Prepares the lease's forwarder and checks that it still runs before admission commits.
  platform::runtime::Task<VpnResult<void>> prepare_home(admission::ClientLeaseHandle lease) override;
  platform::runtime::Task<VpnResult<void>> retire_home(admission::ClientLeaseHandle lease) override;

  // What prepare_home hands the registry for the lease.
  platform::runtime::Task<VpnResult<userspace_gateway::home_forwarder::ForwarderLease>> forwarder_lease(
      admission::ClientLeaseHandle lease) const;

 private:
  std::shared_ptr<userspace_gateway::home_forwarder::HomeGatewayForwarders> forwarders_;
  std::shared_ptr<admission::GatewayAdmission> admission_;
};

}  // namespace mesh_vpn::service::adapters
