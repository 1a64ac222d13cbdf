#include "userspace_gateway/egress_leases.hpp"

#include <algorithm>
#include <utility>

namespace mesh_vpn::userspace_gateway {

namespace egress_leases_detail {

constexpr const char* LOG_TARGET = "mesh_vpn::userspace_gateway";
constexpr std::size_t FIRST_SWEEP = 64;

}  // namespace egress_leases_detail

EgressLeases::EgressLeases(host_descriptors::DescriptorGate descriptors,
                           platform::runtime::CancellationToken cancel)
    : descriptors_(std::move(descriptors)),
      cancel_(std::move(cancel)),
      sweep_at_(egress_leases_detail::FIRST_SWEEP) {}

std::shared_ptr<LeaseFlows> EgressLeases::of(const admission::ClientLeaseHandle& lease) {
  const std::lock_guard hold(lock_);
  Entry& entry = entries_[lease.get()];
  if (entry.flows && entry.lease.lock() == lease) return entry.flows;
  const platform::net::IpAddr device = lease->lease().tunnel_ipv4;
  auto flows = std::make_shared<LeaseFlows>(NO_PLACES, descriptors_.account(device), cancel_,
                                            egress_leases_detail::LOG_TARGET, device);
  entry = Entry{lease, flows};
  if (entries_.size() >= sweep_at_) {
    std::erase_if(entries_, [](const auto& item) { return item.second.lease.expired(); });
    sweep_at_ = std::max(egress_leases_detail::FIRST_SWEEP, 2 * entries_.size());
  }
  return flows;
}

}  // namespace mesh_vpn::userspace_gateway
