#pragma once
// The exchange in the middle of a device's DNS-over-TCP connection: takes each admitted
// query, keeps it pending, shows it to the passive observer, and sends it over the one
// upstream TCP connection or, for a "local" address question or a datagram-only
// configuration, through a datagram exchange; matches every answer to its pending query by
// correlation key and hands it on, and fails queries whose answer does not come in time or
// whose road broke. A query left unanswered on a connection the resolver closed is written
// once more on a new one before it fails. Every wait runs under the device's live Home
// authorization.

#include "mesh_vpn/error.hpp"
#include "platform/runtime/task.hpp"
#include "userspace_gateway/home_dns/tcp/completed_query.hpp"
#include "userspace_gateway/home_dns/tcp/connection.hpp"
#include "userspace_gateway/home_dns/tcp/upstream.hpp"

namespace mesh_vpn::userspace_gateway::home_dns::tcp {

// Upstream answers in a row that match nothing, tolerated before the connection ends.
inline constexpr std::uint64_t UNMATCHED_RESPONSES_MAX = 15;
// What did not answer in time when a datagram exchange gave no answer.
inline constexpr const char* HOME_DNS_DATAGRAM_RESOLVER = "Home DNS datagram resolver";

// Ok once the admitted-query channel is closed and nothing is pending; otherwise the error
// that ended the connection. The caller closes `remote` afterwards either way.
platform::runtime::Task<VpnResult<void>> exchange_queries(const local_io::CompletedSender& completed,
                                                          local_io::AdmittedReceiver admitted,
                                                          const UpstreamConfig& config,
                                                          const ConnectionContext& context,
                                                          upstream::RemoteState& remote);

}  // namespace mesh_vpn::userspace_gateway::home_dns::tcp
