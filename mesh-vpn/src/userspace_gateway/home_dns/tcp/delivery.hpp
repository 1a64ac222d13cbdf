#pragma once
// How every pending query of a DNS-over-TCP connection leaves the exchange towards the
// device: a response matched against its query and forwarded, a failure answered with
// SERVFAIL, each observed, and handed to the local half one at a time.

#include <cstdint>
#include <vector>

#include "mesh_vpn/error.hpp"
#include "platform/runtime/task.hpp"
#include "userspace_gateway/home_dns/tcp/completed_query.hpp"
#include "userspace_gateway/home_dns/tcp/connection.hpp"
#include "userspace_gateway/home_dns/tcp/pending_queries.hpp"

namespace mesh_vpn::userspace_gateway::home_dns::tcp {

// Failure kinds of a query that got no usable response.
inline constexpr std::uint8_t FAILURE_NO_ANSWER_IN_TIME = 0;
inline constexpr std::uint8_t FAILURE_TRANSPORT = 1;
inline constexpr std::uint8_t FAILURE_PROTOCOL = 2;

// The kind of a ConnectionTimeout, Io or Protocol error; none for any other.
std::optional<std::uint8_t> failure_kind(const VpnError& error);

// Settles the query with a response (matched against the query first) or an error: a
// ConnectionTimeout, Io or Protocol error (a response that does not answer the query too)
// becomes a server-failure answer; any other error is returned and the query dropped.
platform::runtime::Task<VpnResult<void>> deliver(pending::PendingQuery entry,
                                                 VpnResult<std::vector<std::uint8_t>> result,
                                                 const local_io::CompletedSender& completed,
                                                 const ConnectionContext& context);

// Settles the query with a server-failure answer, recording why.
platform::runtime::Task<VpnResult<void>> fail_query(pending::PendingQuery entry, std::uint8_t kind,
                                                    const local_io::CompletedSender& completed,
                                                    const ConnectionContext& context);

// Puts the answer into the completed-query channel, waiting for room under the live
// authorization. State "Home DNS forwarding was cancelled" (first), "Home DNS response
// consumer closed", or the live wait's errors; the answer is dropped then.
platform::runtime::Task<VpnResult<void>> queue_response(local_io::CompletedQuery completed_query,
                                                        const local_io::CompletedSender& completed,
                                                        const ConnectionContext& context);

}  // namespace mesh_vpn::userspace_gateway::home_dns::tcp
