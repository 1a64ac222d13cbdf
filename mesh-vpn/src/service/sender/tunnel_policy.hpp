#pragma once
// The local tunnel policy over the service's policy set: which identity a packet from the
// gateway goes to, or why it may not go at all.

#include "service/policy.hpp"
#include "service/sender/feeder.hpp"

namespace mesh_vpn::service::sender {

class TunnelPolicy final : public OutboundPolicy {
 public:
  explicit TunnelPolicy(PolicySet policy) : policy_(std::move(policy)) {}
  platform::runtime::Task<VpnResult<Target>> outbound_target(
      const packet::IpPacket& packet, const std::optional<HomeAuthorizationHandle>& authorization) const override;

 private:
  platform::runtime::Task<VpnResult<Target>> classic_outbound(const packet::IpPacket& packet) const;

  PolicySet policy_;
};

}  // namespace mesh_vpn::service::sender
