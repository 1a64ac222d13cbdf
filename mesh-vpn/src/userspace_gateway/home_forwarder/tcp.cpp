/*
 * Accepts the device's TCP connections and gives each a task that either resets it, proxies it as
 * DNS or joins it to a host connection. forward owns the tasks in a join set; run_flow_task wraps
 * run_flow and logs its error; run_flow picks the route from the authorization and the
 * destination. Host connects and copies are guarded in two layers, an inner race against the lease
 * token and an outer wait_live on the authorization. Flows share the lease's token and its
 * LeaseFlows account, so forward must cancel the token before it can wait for the flows to finish.
 */
#include "userspace_gateway/home_forwarder/tcp.hpp"

#include <optional>
#include <system_error>
#include <utility>

#include "platform/log.hpp"
#include "platform/runtime/join_set.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/time.hpp"
#include "userspace_gateway/flow_driver.hpp"
#include "userspace_gateway/home_dns/tcp/device_stream.hpp"
#include "userspace_gateway/home_dns/tcp/proxy.hpp"
#include "userspace_gateway/home_forwarder/dns_authorization.hpp"
#include "userspace_gateway/home_forwarder/dns_observer.hpp"
#include "userspace_gateway/sockets.hpp"

namespace mesh_vpn::userspace_gateway::home_forwarder::tcp {

namespace tcp_flow_detail {

namespace rt = platform::runtime;
using netstack_brastack::tcp::TcpStream;
using platform::net::SocketAddr;

VpnError cancelled() {
  return VpnError::state("Home forwarder was cancelled");
}

rt::Task<void> run_flow_task(TcpStream stream, LeaseContext context) {
  // Both addresses and the flows pointer are taken now because the stream and the context move
  // into run_flow, while the log line after it still needs all three.
  const SocketAddr source = stream.source();
  const SocketAddr destination = stream.destination();
  const std::shared_ptr<LeaseFlows> flows = context.flows;
  auto flow = run_flow(std::move(stream), destination, std::move(context));
  auto result = co_await std::move(flow);
  if (!result) {
    // The line is limited through the lease's own counter because a device can cause it as often
    // as it opens connections.
    VLOG_LIMITED_BY(flows->lines.ended, platform::log::Level::Debug, LOG_TARGET, "Home TCP forwarding ended",
                    {"source", platform::net::to_string(source)},
                    {"destination", platform::net::to_string(destination)},
                    {"error", to_string(result.error())});
  }
}

rt::Task<VpnResult<rt::AsyncFd>> connect_or_cancel(SocketAddr destination, rt::CancellationToken cancel) {
  auto cancelled_wait = cancel.cancelled();
  auto connecting = rt::timeout(CONNECT_LIMIT, connect_tcp(destination));
  // Cancellation is listed first, so a connection that completes at the same moment is dropped
  // instead of being handed to a lease that is ending.
  auto first = co_await rt::select_in_order(std::move(cancelled_wait), std::move(connecting));
  if (first.index() == 0) co_return std::unexpected(cancelled());
  auto& attempt = std::get<1>(first);
  // Two results are nested here. If the host refuses after 20 ms, the outer one holds a value and
  // the inner one an error, which becomes an io error. If nothing answers for 15 s, the outer one
  // fails and the flow ends with a connection timeout.
  if (!attempt) co_return std::unexpected(VpnError::connection_timeout(platform::net::to_string(destination)));
  if (!*attempt) co_return std::unexpected(VpnError::io(attempt->error()));
  co_return std::move(**attempt);
}

rt::Task<VpnResult<void>> copy_or_cancel(rt::Task<VpnResult<void>> copying, rt::CancellationToken cancel) {
  auto cancelled_wait = cancel.cancelled();
  auto first = co_await rt::select_in_order(std::move(cancelled_wait), std::move(copying));
  if (first.index() == 0) co_return std::unexpected(cancelled());
  co_return std::move(std::get<1>(first));
}

// Puts a copy under both guards: the lease token races inside, the authorization outside, and
// whichever fires first ends the copy with an error. run_flow's guard and forward_stream both come
// through here, so their copies end under the same rules.
rt::Task<VpnResult<void>> guard_copy(rt::Task<VpnResult<void>> copying,
                                     home_authorization::HomeAuthorizationHandle authorization,
                                     rt::CancellationToken cancel) {
  auto racing = copy_or_cancel(std::move(copying), std::move(cancel));
  auto live = authorization.wait_live(std::move(racing));
  co_return co_await std::move(live);
}

struct DnsUpstream {
  home_dns::tcp::UpstreamConfig config;
  bool observe = false;
};

// Where a connection to the virtual resolver goes, or why it may not.
VpnResult<DnsUpstream> dns_upstream(const SocketAddr& destination, const LeaseContext& context) {
  // The check is per address family: a session admitted only with the IPv4 resolver is refused
  // when it connects to the IPv6 one.
  if (!virtual_dns_admitted(context.authorization, destination.ip)) {
    return std::unexpected(VpnError::security("Home policy does not permit virtual DNS"));
  }
  DnsUpstream upstream;
  if (const auto* strict = std::get_if<home::StrictHomeDns>(&context.dns.kind)) {
    // A strict arrangement names exactly one resolver and its transport, and observation stays
    // off.
    upstream.config.resolvers = {strict->resolver};
    upstream.config.transport = strict->transport;
  } else if (const auto* fallback = std::get_if<home::HostFallbackDns>(&context.dns.kind)) {
    // The resolver list is optional here. Without one the config keeps its default list, and the
    // connection still goes to the proxy.
    if (fallback->resolvers) upstream.config.resolvers = *fallback->resolvers;
    upstream.config.transport = home::HomeResolverTransport::UdpAndTcp;
    upstream.observe = true;
  } else {
    return std::unexpected(VpnError::security("current-network DNS cannot enter Home virtual DNS"));
  }
  return upstream;
}

// Borrows the stream instead of owning it, so that run_flow can still abort it after a recall. The
// device wrapper and the reader form a chain of references down to that stream, which the caller
// must therefore keep until this task has ended.
rt::Task<VpnResult<void>> proxy_dns(TcpStream& stream, DnsUpstream upstream, const LeaseContext& context) {
  auto authorization = std::make_shared<const LeaseDnsAuthorization>(context.authorization);
  home_dns::tcp::DeviceStream device(stream);
  home_dns::BufferedStream reader(device, DNS_READ_BUFFER_BYTES);
  home_dns::tcp::PassiveObserverStart start_observer =
      dns_observer::observer_start(context.authorization, context.budget, context.resources);
  // Moving config out leaves observe, a separate member, readable in the same call.
  auto proxying = home_dns::tcp::proxy_frames(reader, std::move(upstream.config), std::move(authorization),
                                              context.budget, context.resources, context.cancel, upstream.observe,
                                              std::move(start_observer));
  co_return co_await std::move(proxying);
}

}  // namespace tcp_flow_detail

namespace rt = platform::runtime;

rt::Task<void> forward(LeaseContext context, netstack_brastack::tcp::TcpListener listener) {
  const rt::CancellationToken revoked = context.authorization.record().cancellation();
  rt::JoinSet<void> flows;
  for (;;) {
    auto cancelled = context.cancel.cancelled();
    auto authorization_cancelled = revoked.cancelled();
    auto ended = next_ended(flows);
    auto accepting = listener.accept();
    // Ended flows are reaped before a new connection is accepted, so the set keeps shrinking even
    // when the device opens connections without a pause. Both cancellations come before either.
    auto event = co_await rt::select_in_order(std::move(cancelled), std::move(authorization_cancelled),
                                              std::move(ended), std::move(accepting));
    if (event.index() < 2) break;
    if (event.index() == 2) {
      const auto& outcome = std::get<2>(event);
      // Only a task that did not return normally shows up here; the error of a flow that ran to
      // its end was already logged by run_flow_task.
      if (outcome && !*outcome) {
        VLOG_DEBUG(LOG_TARGET, "Home TCP worker failed", {"error", rt::to_string(outcome->error())});
      }
      continue;
    }
    auto& accepted = std::get<3>(event);
    if (!accepted) break;
    // Only the lease's own addresses may open flows; others are dropped unseen.
    if (!context.is_own_address(accepted->source().ip)) continue;
    // Each flow gets its own copy of the context, while the token, the resources and the
    // LeaseFlows behind it stay common to the lease.
    flows.spawn(tcp_flow_detail::run_flow_task(std::move(*accepted), context));
  }
  // After a revocation or the listener's end the lease token may still be live. The flows wait on
  // it, so it has to be cancelled before the drain, and it stops the lease's other workers as
  // well.
  context.cancel.cancel();
  for (;;) {
    auto outcome = co_await flows.join_next();
    if (!outcome) break;
  }
}

rt::Task<VpnResult<rt::AsyncFd>> authorized_connect(platform::net::SocketAddr destination,
                                                    home_authorization::HomeAuthorizationHandle authorization,
                                                    rt::CancellationToken cancel) {
  // Any of three things ends the attempt early: the time limit or the lease token in the inner
  // task, or the authorization around it.
  auto connecting = tcp_flow_detail::connect_or_cancel(destination, std::move(cancel));
  auto live = authorization.wait_live(std::move(connecting));
  co_return co_await std::move(live);
}

rt::Task<VpnResult<void>> forward_stream(std::shared_ptr<netstack_brastack::tcp::TcpStream> device,
                                         std::shared_ptr<rt::AsyncFd> host,
                                         home_authorization::HomeAuthorizationHandle authorization,
                                         rt::CancellationToken cancel) {
  // The copy gets a stop signal that does not fire, so it runs until it finishes, fails or is cut
  // off by the guard.
  auto copying = flow_driver::copy_both(std::move(device), std::move(host), flow_driver::never_stops());
  co_return co_await tcp_flow_detail::guard_copy(std::move(copying), std::move(authorization),
                                                 std::move(cancel));
}

rt::Task<VpnResult<void>> run_flow(netstack_brastack::tcp::TcpStream stream, platform::net::SocketAddr destination,
                                   LeaseContext context) {
  // Refusals are collected here so that one place below resets the device's connection. The
  // authorization is checked first, then the gateway's host ports, then the resolver.
  std::optional<VpnError> refused;
  if (auto live = context.authorization.ensure_live(); !live) {
    refused = std::move(live.error());
  } else if (is_gateway_host_port(destination)) {
    refused = VpnError::security("Home host access at the gateway tunnel address needs native host forwarding");
  } else if (is_virtual_resolver(destination)) {
    auto upstream = tcp_flow_detail::dns_upstream(destination, context);
    if (upstream) {
      // The proxy's connection to the resolver is a host connection of the lease like any other.
      auto holding = flow_driver::hold_host_side(stream, *context.flows);
      auto held = co_await std::move(holding);
      if (!held) {
        // A connection the stack has already lost has nothing left to reset, so the abort is for
        // one that is still there.
        if (!stream.is_lost()) std::move(stream).abort();
        co_return std::unexpected(std::move(held.error()));
      }
      // held stays in scope until this block is left, so the place and the descriptor remain
      // counted for as long as the proxy can have a resolver connection open.
      auto recalled = held->recalled();
      auto proxying = tcp_flow_detail::proxy_dns(stream, std::move(*upstream), context);
      auto first = co_await rt::select_in_order(std::move(recalled), std::move(proxying));
      if (first.index() == 1) co_return std::move(std::get<1>(first));
      // The gate wants the descriptor back for another device.
      std::move(stream).abort();
      // The recall is reported as descriptor exhaustion, the same error a process gets when it
      // cannot open another file.
      co_return std::unexpected(VpnError::io(std::make_error_code(std::errc::too_many_files_open)));
    }
    refused = std::move(upstream.error());
  }
  // A connection to the resolver has either returned above or set refused, so only ordinary
  // destinations get past this point.
  if (refused) {
    std::move(stream).abort();
    co_return std::unexpected(std::move(*refused));
  }
  auto connecting = authorized_connect(destination, context.authorization, context.cancel);
  // The guard captures copies, so it does not depend on this frame's context when the driver calls
  // it.
  flow_driver::CopyGuard guard = [authorization = context.authorization,
                                  cancel = context.cancel](rt::Task<VpnResult<void>> copying) {
    return tcp_flow_detail::guard_copy(std::move(copying), authorization, cancel);
  };
  const std::shared_ptr<LeaseFlows> flows = context.flows;
  auto driving = flow_driver::drive(std::move(stream), flows, std::move(connecting), std::move(guard));
  auto driven = co_await std::move(driving);
  if (!driven) co_return std::unexpected(std::move(driven.error().error));
  co_return VpnResult<void>();
}

}  // namespace mesh_vpn::userspace_gateway::home_forwarder::tcp
