#pragma once
// One device query to one home resolver over UDP, strict at both ends: the query must pass
// the strict checks before anything is sent, and only a datagram that answers it (same ID,
// OPCODE and question) is returned; others are ignored until the receive deadline. Every
// network wait runs under the device's live Home authorization.

#include <cstdint>
#include <optional>
#include <vector>

#include "mesh_vpn/error.hpp"
#include "platform/bytes.hpp"
#include "platform/net/ip.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/task.hpp"
#include "userspace_gateway/home_dns/authorization.hpp"

namespace mesh_vpn::userspace_gateway::home_dns {

// The largest response accepted and the largest EDNS UDP payload size sent.
inline constexpr std::uint16_t UDP_DNS_LIMIT = 4096;

// The response, or none when no matching datagram came within 5 s after the send. `query`
// and `authorization` must outlive the task. Errors: the strict query texts, the liveness
// and authorized-wait errors, Io, and Protocol "strict Home DNS UDP response exceeds the UDP
// DNS limit" for any datagram above 4,096 bytes.
platform::runtime::Task<VpnResult<std::optional<std::vector<std::uint8_t>>>> query_udp(
    platform::net::SocketAddr resolver, platform::ByteView query, const DnsAuthorization& authorization,
    platform::runtime::CancellationToken cancellation);

}  // namespace mesh_vpn::userspace_gateway::home_dns
