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

inline constexpr platform::Duration CONNECT_LIMIT = std::chrono::seconds(15);
inline constexpr std::size_t COPY_BUFFER_BYTES = 32'768;
// Once the device has ended its side of a flow, the home side may go this long without
// sending a byte before the host closes its connection: 60 s, as long as Linux keeps a
// connection whose application has closed it in FIN-WAIT-2 (tcp_fin_timeout), so a home
// server that never ends its side holds the host's socket no longer than a kernel would,
// while an answer still streaming to the device is never cut short.
inline constexpr platform::Duration HOST_LINGER = std::chrono::seconds(60);
// The DNS proxy reads the device's stream through a buffer this small, so that it never
// takes more of the stream than the next frame's length.
inline constexpr std::size_t DNS_READ_BUFFER_BYTES = 2;

// Accepts the lease stack's connections until the lease or the authorization is cancelled or
// the listener ends; then cancels the lease token and waits for every flow.
platform::runtime::Task<void> forward(LeaseContext context, netstack_brastack::tcp::TcpListener listener);

// One flow to its end: success, or the error that ended it. A failure before the proxy or the
// copy began resets the device's connection. A flow whose device connection the stack loses
// (reset, timed out, or replaced by a new one) ends at once: its host connection attempt is
// dropped, or its host connection reset.
platform::runtime::Task<VpnResult<void>> run_flow(netstack_brastack::tcp::TcpStream stream,
                                                  platform::net::SocketAddr destination, LeaseContext context);

// The host connection, within 15 s, while the authorization stays live.
platform::runtime::Task<VpnResult<platform::runtime::AsyncFd>> authorized_connect(
    platform::net::SocketAddr destination, home_authorization::HomeAuthorizationHandle authorization,
    platform::runtime::CancellationToken cancel);

// The two-way copy until both directions have ended, while the authorization stays live; after
// the device's end, the home side's end within HOST_LINGER of its last byte.
platform::runtime::Task<VpnResult<void>> forward_stream(std::shared_ptr<netstack_brastack::tcp::TcpStream> device,
                                                        std::shared_ptr<platform::runtime::AsyncFd> host,
                                                        home_authorization::HomeAuthorizationHandle authorization,
                                                        platform::runtime::CancellationToken cancel);

}  // namespace mesh_vpn::userspace_gateway::home_forwarder::tcp
