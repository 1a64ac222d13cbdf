#pragma once
// The TCP side of one lease's forwarder: every connection the device opens in its lease stack
// becomes one flow task, which carries it to its destination through a host TCP connection
// or, for the virtual resolver, hands it to the Home DNS-over-TCP proxy. Every host-side wait
// runs under the lease's Home authorization.

#include <chrono>
#include <cstddef>
#include <memory>

#include "netstack_brastack/tcp/stream.hpp"
#include "platform/net/ip.hpp"
#include "platform/runtime/async_fd.hpp"
#include "platform/runtime/task.hpp"
#include "userspace_gateway/home_forwarder/lease_context.hpp"

namespace mesh_vpn::userspace_gateway::home_forwarder::tcp {

// The target of the lease's TCP lines, the flow driver's among them.
inline constexpr const char* LOG_TARGET = "mesh_vpn::userspace_gateway::home_forwarder::tcp";
inline constexpr platform::Duration CONNECT_LIMIT = std::chrono::seconds(15);
// The DNS proxy reads the device's stream through a buffer this small, so that it never
// takes more of the stream than the next frame's length.
inline constexpr std::size_t DNS_READ_BUFFER_BYTES = 2;

// Accepts the lease stack's connections until the lease or the authorization is cancelled or
// the listener ends; then cancels the lease token and waits for every flow.
platform::runtime::Task<void> forward(LeaseContext context, netstack_brastack::tcp::TcpListener listener);

// One flow to its end through the flow driver: success, or the error that ended it. A failure
// before the proxy or the copy began, and a failed copy, reset the device's connection. A flow
// whose device connection the stack loses (reset, timed out, or replaced by a new one) ends at
// once: its host connection attempt is dropped, or its host connection reset. A DNS proxy
// holds a place and a descriptor for its resolver connection as an ordinary flow does.
platform::runtime::Task<VpnResult<void>> run_flow(netstack_brastack::tcp::TcpStream stream,
                                                  platform::net::SocketAddr destination, LeaseContext context);

// The host connection, within 15 s, while the authorization stays live.
platform::runtime::Task<VpnResult<platform::runtime::AsyncFd>> authorized_connect(
    platform::net::SocketAddr destination, home_authorization::HomeAuthorizationHandle authorization,
    platform::runtime::CancellationToken cancel);

// The flow driver's two-way copy while the authorization stays live and the lease token is not
// cancelled.
platform::runtime::Task<VpnResult<void>> forward_stream(std::shared_ptr<netstack_brastack::tcp::TcpStream> device,
                                                        std::shared_ptr<platform::runtime::AsyncFd> host,
                                                        home_authorization::HomeAuthorizationHandle authorization,
                                                        platform::runtime::CancellationToken cancel);

}  // namespace mesh_vpn::userspace_gateway::home_forwarder::tcp
