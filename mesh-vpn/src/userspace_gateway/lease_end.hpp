#pragma once
// A device's lease ending ends its connections in the gateway's stack at once: each is reset,
// its host side with it, and its socket and place are given back, live flows, flows still
// waiting or connecting, and orphans alike. One task per lease watches for the end: the
// lease's own forwarding decision, asked at every change of the lease table (a removal, an
// allowlist or password change) and every LEASE_END_RECHECK (an expiry or a revocation,
// which the table does not signal).

#include <chrono>
#include <memory>

#include "admission/gateway_admission.hpp"
#include "platform/runtime/cancellation.hpp"
#include "userspace_gateway/egress_leases.hpp"

namespace mesh_vpn::userspace_gateway {

inline constexpr auto LEASE_END_RECHECK = std::chrono::seconds(1);

// Starts the task that ends `egress`'s connections once `lease` ends, unless one runs already;
// it ends with the gateway's token.
void watch_lease_end(std::shared_ptr<admission::GatewayAdmission> admission, admission::ClientLeaseHandle lease,
                     std::shared_ptr<EgressLease> egress, platform::runtime::CancellationToken cancellation);

}  // namespace mesh_vpn::userspace_gateway
