#pragma once
// The shared gateway's host-side state of each device's egress flows: one LeaseFlows per
// admission lease, found by the lease and kept as long as the lease lives, shared by the
// device's TCP and UDP flows, so that its lines are limited per lease whether or not the
// device has a flow. A device's flows have no places of their own: the shared stack may hold
// as many of one device's connections as the gateway's ceiling, and the gateway's permits
// bound their host connections as a Home lease's places bound its own.

#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "admission/leases.hpp"
#include "platform/runtime/cancellation.hpp"
#include "userspace_gateway/host_descriptors.hpp"
#include "userspace_gateway/lease_flows.hpp"

namespace mesh_vpn::userspace_gateway {

class EgressLeases {
 public:
  // `cancel`: the gateway's token.
  EgressLeases(host_descriptors::DescriptorGate descriptors, platform::runtime::CancellationToken cancel);
  EgressLeases(const EgressLeases&) = delete;
  EgressLeases& operator=(const EgressLeases&) = delete;

  // The flows of `lease`, made at its first flow or datagram.
  std::shared_ptr<LeaseFlows> of(const admission::ClientLeaseHandle& lease);

 private:
  struct Entry {
    std::weak_ptr<admission::LeaseEntry> lease;  // an entry freed and made anew is another lease
    std::shared_ptr<LeaseFlows> flows;
  };

  const host_descriptors::DescriptorGate descriptors_;
  const platform::runtime::CancellationToken cancel_;
  std::mutex lock_;
  std::unordered_map<const admission::LeaseEntry*, Entry> entries_;
  std::size_t sweep_at_;  // the table's size at which entries of ended leases are dropped
};

}  // namespace mesh_vpn::userspace_gateway
