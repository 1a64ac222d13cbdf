#pragma once
// One device's DNS-over-TCP connection to the virtual resolver, run to its end: the local
// half reads and answers the device, the upstream half runs the query exchange over the
// connection's upstream resolver connection; they meet only through two bounded channels
// and the connection's cancellation, which either half's failure fires.

#include <memory>

#include "mesh_vpn/error.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/task.hpp"
#include "userspace_gateway/home_budget.hpp"
#include "userspace_gateway/home_dns/stream.hpp"
#include "userspace_gateway/home_dns/tcp/completed_query.hpp"
#include "userspace_gateway/home_dns/tcp/connection.hpp"

namespace mesh_vpn::userspace_gateway::home_dns::tcp {

// Ok when the device ended its input at a frame boundary and every admitted query was
// answered; otherwise the first error of either half. `stream` is the device's connection
// behind a buffer, which the local half lets read ahead; the caller closes it afterwards. With
// `passive_observation` set, `start_observer` (when given) starts the connection's passive
// observer under `cancellation`; it is stopped before the call returns.
platform::runtime::Task<VpnResult<void>> proxy_frames(
    BufferedStream& stream, UpstreamConfig upstream, std::shared_ptr<const DnsAuthorization> authorization,
    home_budget::GatewayResourceBudget budget, std::shared_ptr<const home_budget::StackResourceLease> lease,
    platform::runtime::CancellationToken cancellation, bool passive_observation,
    PassiveObserverStart start_observer = {});

// The upstream half: the query exchange over a fresh upstream state, which it closes at the
// end whatever the exchange returned.
platform::runtime::Task<VpnResult<void>> proxy_queries(local_io::AdmittedReceiver admitted,
                                                       local_io::CompletedSender completed,
                                                       const UpstreamConfig& upstream,
                                                       const ConnectionContext& context);

}  // namespace mesh_vpn::userspace_gateway::home_dns::tcp
