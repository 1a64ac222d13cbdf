#pragma once
// One lease's forwarder at work: a supervisor runs the stack runner, the egress task, the UDP
// forwarder and the TCP forwarder side by side; the end of any one, for whatever reason, ends
// all four. The egress task hands what the stack sends to the shared egress queue, but only
// packets for the lease's own addresses and only while the authorization stays live; while the
// lease's packets fill their share of the outbound queue it leaves the next ones in the stack.

#include <cstdint>
#include <vector>

#include "admission/leases.hpp"
#include "home_authorization/authorization.hpp"
#include "netstack_brastack/stack.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/task.hpp"
#include "userspace_gateway/home_forwarder/forwarders.hpp"
#include "userspace_gateway/home_forwarder/lease_context.hpp"

namespace mesh_vpn::userspace_gateway::home_forwarder::stack {

// The largest packet the egress task reads; longer ones are dropped unread.
inline constexpr std::size_t EGRESS_PACKET_MAX = 65'575;

// What a lease stack's build gives its forwarder besides the sink.
struct LeaseStack {
  netstack_brastack::runner::BoxFuture runner;
  netstack_brastack::stack::StackStream stream;
  netstack_brastack::udp::UdpSocket udp;
  netstack_brastack::tcp::TcpListener listener;
};

// The lease's supervisor: holds the lease and its resources until all four tasks have ended.
platform::runtime::Task<void> run(LeaseStack stack, LeaseContext context, admission::ClientLeaseHandle lease,
                                  platform::runtime::mpsc::Sender<LeaseEgress> egress, std::uint16_t mtu);

// Runs the workers until the token is cancelled or one of them ends (a panicked or aborted one
// is logged), then cancels the token and waits for the rest.
platform::runtime::Task<void> supervise(std::vector<platform::runtime::Task<void>> workers,
                                        platform::runtime::CancellationToken cancel);

// The stack runner until it completes (an error is logged) or the token is cancelled.
platform::runtime::Task<void> run_stack_runner(netstack_brastack::runner::BoxFuture runner,
                                               platform::runtime::CancellationToken cancel);

platform::runtime::Task<void> forward_stack_egress(netstack_brastack::stack::StackStream stream,
                                                   home_authorization::HomeAuthorizationHandle authorization,
                                                   platform::runtime::mpsc::Sender<LeaseEgress> egress,
                                                   platform::runtime::CancellationToken cancel,
                                                   platform::net::IpAddr ipv4, platform::net::IpAddr ipv6,
                                                   std::uint16_t mtu);

}  // namespace mesh_vpn::userspace_gateway::home_forwarder::stack
