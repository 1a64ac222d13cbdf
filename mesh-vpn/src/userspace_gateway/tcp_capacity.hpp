#pragma once
// The fixed memory a forwarded TCP connection may cost, and the TCP side of the Home
// budget: the fixed part of a lease stack's reservation and the socket pool the lease
// stacks share.

#include <cstdint>
#include <expected>

#include "mesh_vpn/error.hpp"
#include "netstack_brastack/tcp/socket_pool.hpp"

namespace mesh_vpn::userspace_gateway {

// Per connection of a user-space stack: buffer limits and the initial (staging) sizes.
inline constexpr std::uint32_t TCP_RECEIVE_WINDOW_BYTES = 393'216;
inline constexpr std::uint32_t TCP_SEND_WINDOW_BYTES = 819'200;
inline constexpr std::uint32_t TCP_STAGING_BYTES = 32'768;
// The socket's buffers at their limits and its bookkeeping, without the delivery records.
inline constexpr std::uint64_t TCP_FIXED_SOCKET_RESERVATION_BYTES = 1'409'024;
// Buffer auto-tuning: a socket's receive and send buffers start at the windows above and
// may grow with its peer's rate and its path up to these sizes, and a grown send buffer
// shrinks back once its flow goes quiet; what the sockets of a stack add together, both
// directions alike, comes out of their flows' reservations, 128 KiB of each (of the 196,608
// bytes that the buffers at their configured sizes leave), so the budget's figures hold as
// they are.
inline constexpr std::uint32_t TCP_RECEIVE_WINDOW_LIMIT_BYTES = 4 * 1024 * 1024;
inline constexpr std::uint32_t TCP_SEND_WINDOW_LIMIT_BYTES = 4 * 1024 * 1024;
inline constexpr std::uint64_t TCP_BUFFER_GROWTH_PER_FLOW_BYTES = 128 * 1024;
static_assert(TCP_BUFFER_GROWTH_PER_FLOW_BYTES <=
              TCP_FIXED_SOCKET_RESERVATION_BYTES - TCP_RECEIVE_WINDOW_BYTES - TCP_SEND_WINDOW_BYTES);

// The worst-case bytes of one forwarded TCP connection: the stack's delivery-record
// reservation for the send window plus the fixed socket reservation (1,411,160).
// VpnError::State "TCP socket memory reservation overflow".
std::expected<std::uint64_t, VpnError> tcp_flow_reservation_bytes();

namespace tcp_capacity {

// A lease stack's reservation without its 16 TCP flows (6,582,805).
std::expected<std::uint64_t, VpnError> stack_fixed_reservation_bytes();

// The pool of `sockets` TCP sockets shared by at most `leases` lease stacks: a quarter of
// the sockets protected, split evenly among the leases, and at most a quarter of them (16
// in a pool of 67 or fewer) held by one lease.
std::expected<netstack_brastack::tcp::socket_pool::TcpSocketPool, VpnError> shared_tcp_pool(std::uint64_t sockets,
                                                                                          std::uint64_t leases);

}  // namespace tcp_capacity

}  // namespace mesh_vpn::userspace_gateway
