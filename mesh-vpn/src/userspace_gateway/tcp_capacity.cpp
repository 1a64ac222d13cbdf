/*
 * Does the checked arithmetic that splits memory and sockets between lease stacks. The per-flow
 * cost feeds the stack calculation, which takes the flows' share out of the whole stack
 * reservation, while the pool's limits are derived separately from its socket and lease counts.
 * Overflow or an impossible split comes back as an error, never as a wrapped number.
 */
#include "userspace_gateway/tcp_capacity.hpp"

#include <algorithm>

#include "brastack/socket/tcp/delivery.hpp"
#include "userspace_gateway/home_budget.hpp"

namespace mesh_vpn::userspace_gateway {

namespace tcp_capacity_detail {

VpnError capacity_overflow() { return VpnError::state("Home forwarding capacity calculation overflow"); }

}  // namespace tcp_capacity_detail

std::expected<std::uint64_t, VpnError> tcp_flow_reservation_bytes() {
  // The delivery model keeps one record per started 49,152 bytes of window; that count
  // cannot overflow for any 64-bit window, so only the sum is checked.
  const std::uint64_t delivery = brastack::socket::tcp::delivery::delivery_memory_reservation(TCP_SEND_WINDOW_BYTES);
  std::uint64_t total = 0;
  if (__builtin_add_overflow(delivery, TCP_FIXED_SOCKET_RESERVATION_BYTES, &total)) {
    return std::unexpected(VpnError::state("TCP socket memory reservation overflow"));
  }
  return total;
}

namespace tcp_capacity {

std::expected<std::uint64_t, VpnError> stack_fixed_reservation_bytes() {
  auto stack = home_budget::reservations::stack_reservation_bytes();
  if (!stack) return std::unexpected(std::move(stack.error()));
  auto flow = tcp_flow_reservation_bytes();
  if (!flow) return std::unexpected(std::move(flow.error()));
  std::uint64_t flows = 0;
  // The comparison runs only if the product did not overflow, and it keeps the unsigned
  // subtraction below from wrapping.
  if (__builtin_mul_overflow(home_budget::TCP_SOCKETS_PER_STACK, *flow, &flows) || *stack < flows) {
    return std::unexpected(tcp_capacity_detail::capacity_overflow());
  }
  return *stack - flows;
}

std::expected<netstack_brastack::tcp::socket_pool::TcpSocketPool, VpnError> shared_tcp_pool(std::uint64_t sockets,
                                                                                          std::uint64_t leases) {
  // Rules out division by zero and ensures that each lease gets at least one protected socket.
  if (sockets == 0 || leases == 0 || sockets / 4 < leases) {
    return std::unexpected(tcp_capacity_detail::capacity_overflow());
  }
  // Both divisions round down: 256 sockets and 5 leases give 64 / 5 = 12 each.
  const std::uint64_t protected_per_lease = sockets / 4 / leases;
  // Never above the pool itself: 10 sockets give 10, 67 give 16, and 68 give 17.
  const std::uint64_t max_per_lease = std::min(sockets, sockets > 67 ? sockets / 4 : std::uint64_t{16});
  auto pool = netstack_brastack::tcp::socket_pool::TcpSocketPool::create(sockets, leases, protected_per_lease,
                                                                          max_per_lease);
  if (!pool) return std::unexpected(VpnError::state("Home shared TCP capacity is invalid: " + pool.error().message));
  return std::move(*pool);
}

}  // namespace tcp_capacity

}  // namespace mesh_vpn::userspace_gateway
