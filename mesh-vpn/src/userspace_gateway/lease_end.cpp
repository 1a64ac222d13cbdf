#include "userspace_gateway/lease_end.hpp"

#include <utility>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/time.hpp"

namespace mesh_vpn::userspace_gateway {

namespace lease_end_detail {

namespace rt = platform::runtime;

rt::Task<void> end_with_lease(std::shared_ptr<admission::GatewayAdmission> admission,
                              admission::ClientLeaseHandle lease, std::shared_ptr<EgressLease> egress,
                              rt::CancellationToken cancellation) {
  auto versions = admission->lease_versions();
  rt::Interval recheck = rt::interval(LEASE_END_RECHECK);
  // Not internet: whether the lease itself stands, not one kind of destination.
  while (co_await admission->forwarding_decision(lease, false) == admission::ForwardingDecision::Allowed) {
    auto cancelled = cancellation.cancelled();
    auto changed = versions.changed();
    auto tick = recheck.tick();
    auto event = co_await rt::select(std::move(cancelled), std::move(changed), std::move(tick));
    if (event.index() == 0) co_return;
  }
  egress->tcp_connections.end();
}

}  // namespace lease_end_detail

void watch_lease_end(std::shared_ptr<admission::GatewayAdmission> admission, admission::ClientLeaseHandle lease,
                     std::shared_ptr<EgressLease> egress, platform::runtime::CancellationToken cancellation) {
  if (egress->lease_end_watched.exchange(true)) return;
  (void)platform::runtime::spawn(lease_end_detail::end_with_lease(std::move(admission), std::move(lease),
                                                                   std::move(egress), std::move(cancellation)));
}

}  // namespace mesh_vpn::userspace_gateway
