#pragma once
// The datagram road of a DNS-over-TCP query: a question for the address of a name under
// "local" is answered by Home mDNS, any other by one strict UDP exchange with the
// connection's first home resolver, which is asked for answers of up to 4,096 bytes. The
// exchange loop runs many at once, each one abortable, and takes their outcomes in the
// order they end.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "mesh_vpn/error.hpp"
#include "platform/net/ip.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/task.hpp"
#include "userspace_gateway/home_dns/authorization.hpp"
#include "userspace_gateway/home_dns/correlation.hpp"

namespace mesh_vpn::userspace_gateway::home_dns::tcp {

// A response, none when nothing usable came before the deadline, or the error.
using DatagramResult = VpnResult<std::optional<std::vector<std::uint8_t>>>;

struct DatagramOutcome {
  std::uint64_t exchange_id = 0;  // the pending query's, handed back unchanged
  DnsCorrelationKey key;
  DatagramResult result;
};

// One exchange; owns what it uses, so that it may run as a task of its own. State "Home DNS
// has no configured resolver" for a query that is not for "local" without a resolver, with
// nothing sent; otherwise the result of Home mDNS or of the UDP exchange.
platform::runtime::Task<DatagramOutcome> datagram_exchange(
    std::optional<platform::net::SocketAddr> resolver, std::shared_ptr<const std::vector<std::uint8_t>> query,
    std::uint64_t exchange_id, DnsCorrelationKey key, std::shared_ptr<const DnsAuthorization> authorization,
    platform::runtime::CancellationToken cancellation);

}  // namespace mesh_vpn::userspace_gateway::home_dns::tcp
