#pragma once
// The gateway's DNS proxy towards its upstream servers: one device query raced over UDP
// against every server at once, the best response kept; and the empty AAAA answer given
// while the host has no IPv6 egress.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/bytes.hpp"
#include "platform/net/ip.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/task.hpp"

namespace mesh_vpn::userspace_gateway {

// How long one exchange waits for its server's first datagram after the send.
inline constexpr auto UPSTREAM_DNS_WAIT = std::chrono::seconds(5);

// The first datagram `server` sends back (cut to max(mtu - 48, 12) bytes, what one tunnel
// packet carries), or nothing on any failure, on cancellation or after UPSTREAM_DNS_WAIT.
platform::runtime::Task<std::optional<std::vector<std::uint8_t>>> query_udp_once(
    platform::net::SocketAddr server, std::vector<std::uint8_t> query, std::uint16_t mtu,
    platform::runtime::CancellationToken cancellation);

// The query sent unchanged to port 53 of every server at once; the first response that
// answers it, else the first unusable one, else the first definitive negative one, else
// nothing. A query that does not parse still reaches the servers, but no response is kept.
platform::runtime::Task<std::optional<std::vector<std::uint8_t>>> query_dns_upstreams(
    std::shared_ptr<const std::vector<platform::net::IpAddr>> servers, std::vector<std::uint8_t> query,
    std::uint16_t mtu, platform::runtime::CancellationToken cancellation);

namespace dns {

// For a one-question AAAA query: its header and question as a recursive no-data success
// (QR and RA set, RD copied, no records, nothing after the question); otherwise nothing.
std::optional<std::vector<std::uint8_t>> empty_aaaa_response(platform::ByteView query);

}  // namespace dns

}  // namespace mesh_vpn::userspace_gateway
