#pragma once
// The shared gateway's TCP egress: every TCP connection a device opens through the tunnel
// ends in the user-space stack; the accept loop hands it to a flow task, which checks it
// against the admission and drives it through the flow driver (the same host-side bounds as a
// Home lease's flows, the device's lease standing for the Home lease): the matching connection
// from the host (the upstream DNS servers for the virtual resolver's port 53), then the copy
// both ways. The device's lease ending resets every connection of its device in the stack at
// once (lease_end), which ends their flows.
// How many flows run at once is bounded by memory: the limit starts low and grows under
// demand up to a ceiling that keeps every flow's worst case within a quarter of memory. The
// devices share the ceiling fairly: while another device wants a place, one device holds at
// most its fair share and gives back beyond it its oldest orphan first (a connection whose
// flow ended, which keeps its place until the stack's socket ends), else its newest flow; a
// device whose places are all taken has its own oldest orphan give way to its new flow, else,
// alone at the ceiling, waits for one of its own. The stack holds a few connections
// beyond the ceiling, so that a device's connection reaches the egress, and waits there, while
// others hold every place.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "admission/gateway_admission.hpp"
#include "mesh_vpn/error.hpp"
#include "netstack_brastack/tcp/stream.hpp"
#include "platform/net/ip.hpp"
#include "platform/runtime/async_fd.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/task.hpp"
#include "userspace_gateway/dns/servers.hpp"
#include "userspace_gateway/egress_leases.hpp"

namespace mesh_vpn::userspace_gateway {

inline constexpr std::size_t TCP_CONNECTION_CEILING_MAX = 50'000;
inline constexpr std::size_t TCP_INITIAL_LIMIT = 256;
inline constexpr std::size_t TCP_LIMIT_GROWTH_MIN = 64;
inline constexpr auto TCP_EGRESS_CONNECT_DEADLINE = std::chrono::seconds(15);

struct TcpCapacity {
  std::size_t ceiling = 0;        // 1 to 50,000 connections at once
  std::uint64_t memory_bytes = 0;  // the machine's physical memory
};

// What the system says about its memory: the total, else pages times page size.
struct PhysicalMemory {
  std::uint64_t total_bytes = 0;
  std::int64_t pages = 0;
  std::int64_t page_size = 0;
};
PhysicalMemory read_physical_memory() noexcept;

// The ceiling for `memory` (a quarter of it over one flow's reservation, at most 50,000);
// VpnError::State when the memory is unknown or cannot hold one flow.
VpnResult<TcpCapacity> tcp_connection_capacity(const PhysicalMemory& memory);
VpnResult<TcpCapacity> tcp_connection_capacity();

// The next limit when every permit is taken: up by max(64, limit / 2), capped at the
// ceiling (the limit itself once it is there).
std::size_t grown_tcp_limit(std::size_t limit, std::size_t ceiling) noexcept;

// Connections the stack holds beyond the ceiling: those of flows that wait for a place or are
// being refused one (max(16, ceiling / 16)).
std::size_t tcp_socket_headroom(std::size_t ceiling) noexcept;
// The stack's TCP connections for a ceiling: the ceiling and its headroom.
std::size_t tcp_stack_sockets(std::size_t ceiling) noexcept;
// Flows of a device at its fair share (alone at the ceiling) that may wait for a place of
// their own (while no other device waits, or for the device's own orphans to end): a quarter of
// the headroom, the rest staying for other devices' connections.
std::size_t tcp_waits_at_share(std::size_t ceiling) noexcept;

// Where a flow to `destination` goes from the host: port 53 of every upstream server for
// the virtual resolver, else the destination itself.
std::vector<platform::net::SocketAddr> tcp_egress_destinations(const platform::net::SocketAddr& destination,
                                                               const std::vector<platform::net::IpAddr>& servers);

// Connects to every destination at once: the first connection made (the others are
// closed), else the last failure; "no TCP egress destinations available" for none.
platform::runtime::Task<std::expected<platform::runtime::AsyncFd, std::string>> connect_tcp_destinations(
    std::vector<platform::net::SocketAddr> destinations);

struct TcpEgressOptions {
  dns::ServerList dns_servers;
  TcpCapacity capacity;
  std::shared_ptr<admission::GatewayAdmission> admission;
  platform::runtime::CancellationToken cancellation;
  // The devices' flows, shared with the UDP egress; none: the egress's own, with the process's
  // descriptor gate.
  std::shared_ptr<EgressLeases> leases = nullptr;
};

// Runs until the token is cancelled or the stack's listener ends.
platform::runtime::Task<void> forward_tcp(netstack_brastack::tcp::TcpListener listener, TcpEgressOptions options);

}  // namespace mesh_vpn::userspace_gateway
