#pragma once
// The shared gateway's UDP egress: every datagram a device sends through the tunnel ends in
// the user-space stack, and one dispatcher forwards it from the host. Ordinary datagrams go
// through one connected host socket per (device address, destination) pair, each run by a
// session task (the UDP session path the Home forwarder shares); queries to the virtual
// resolver become DNS tasks (a local ".local" answer, the empty AAAA answer while the host has
// no IPv6 egress, else the upstream race). Sessions and queries take their places as the
// device's fair share of the gateway's session table and DNS queries, and of the host's
// descriptors. Every reply goes to one writer task, which injects it into the stack as coming
// from the address the device sent to.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "admission/gateway_admission.hpp"
#include "netstack_brastack/udp.hpp"
#include "platform/net/ip.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/task.hpp"
#include "userspace_gateway/egress_leases.hpp"
#include "userspace_gateway/udp_sessions.hpp"

namespace mesh_vpn::userspace_gateway {

inline constexpr std::size_t UDP_RESPONSE_QUEUE = 512;
inline constexpr std::size_t UDP_CLOSED_QUEUE = 512;
inline constexpr std::size_t UDP_SESSION_BUFFER = 65'535;

// Whether a destination counts as the Internet for the forwarding decision: the virtual
// resolver's port 53 does, private, link-local, loopback and multicast ranges do not.
bool udp_internet_destination(const platform::net::SocketAddr& destination) noexcept;
// Port 53 of 10.77.0.1 or of fd3a:51c8:92b4::1.
bool virtual_resolver_destination(const platform::net::SocketAddr& destination) noexcept;

// What the ".local" step made of a query.
enum class LocalDnsOutcome : std::uint8_t {
  NotLocal,  // not a question for a ".local" host name
  Answer,    // addresses found; `answer` holds the response
  NotFound,  // no address: the query goes on as an ordinary one
  Failed,    // the lookup failed; `error` says why, and the query goes straight upstream
};
struct LocalDnsResolution {
  LocalDnsOutcome outcome = LocalDnsOutcome::NotLocal;
  std::vector<std::uint8_t> answer;
  std::string error;
};
// The ".local" resolution of the mDNS bridge (query bytes, MTU).
using LocalDnsResolver =
    std::function<platform::runtime::Task<LocalDnsResolution>(std::vector<std::uint8_t>, std::uint16_t)>;

struct UdpEgressOptions {
  // 1 to 4 upstream servers, fixed for the gateway run.
  std::shared_ptr<const std::vector<platform::net::IpAddr>> dns_servers;
  // Kept current by the IPv6 egress monitor.
  std::shared_ptr<const std::atomic<bool>> ipv6_egress;
  std::shared_ptr<admission::GatewayAdmission> admission;
  platform::runtime::CancellationToken cancellation;
  std::uint16_t mtu = 1500;
  // Empty: no name is treated as local.
  LocalDnsResolver local_dns;
  // The devices' flows, shared with the TCP egress; none: the egress's own, with the process's
  // descriptor gate.
  std::shared_ptr<EgressLeases> leases = nullptr;
};

// Runs until the token is cancelled or the stack's UDP read half ends.
platform::runtime::Task<void> forward_udp(netstack_brastack::udp::UdpSocket socket, UdpEgressOptions options);

}  // namespace mesh_vpn::userspace_gateway
