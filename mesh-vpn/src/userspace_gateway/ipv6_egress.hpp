#pragma once
// Whether the host can route to the IPv6 Internet, probed when the gateway starts and every
// 10 s after: while it cannot, the DNS proxy answers AAAA questions itself with no data.

#include <atomic>
#include <chrono>
#include <memory>

#include "platform/runtime/cancellation.hpp"

namespace mesh_vpn::userspace_gateway {

inline constexpr auto IPV6_EGRESS_PROBE_PERIOD = std::chrono::seconds(10);

namespace dns {
// A UDP connect from [::]:0 to [2001:db8::1]:53 (RFC 3849): it sends nothing, but succeeds
// only when the system has a route and a source address for a global destination.
bool ipv6_egress_available() noexcept;
}  // namespace dns

// The probe a monitor runs; the gateway's is dns::ipv6_egress_available.
using Ipv6EgressProbe = bool (*)();

// Probes at once, logs the result, and starts the monitor task, which probes again every
// 10 s until the token is cancelled and logs every change. The flag is written only by it.
std::shared_ptr<std::atomic<bool>> spawn_ipv6_egress_monitor(platform::runtime::CancellationToken cancellation,
                                                             Ipv6EgressProbe probe = nullptr);

}  // namespace mesh_vpn::userspace_gateway
