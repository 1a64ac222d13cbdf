#include "userspace_gateway/home_forwarder/tcp.hpp"

#include <sys/socket.h>

#include <atomic>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/log.hpp"
#include "platform/runtime/join_set.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/time.hpp"
#include "userspace_gateway/home_dns/tcp/device_stream.hpp"
#include "userspace_gateway/home_dns/tcp/proxy.hpp"
#include "userspace_gateway/home_forwarder/dns_authorization.hpp"
#include "userspace_gateway/home_forwarder/dns_observer.hpp"
#include "userspace_gateway/host_descriptors.hpp"
#include "userspace_gateway/sockets.hpp"

namespace mesh_vpn::userspace_gateway::home_forwarder::tcp {

namespace tcp_flow_detail {

namespace rt = platform::runtime;
using netstack_brastack::tcp::TcpStream;
using platform::net::SocketAddr;

constexpr const char* LOG_TARGET = "mesh_vpn::userspace_gateway::home_forwarder::tcp";
// A device ends flows at will; their lines are rate-limited.
constexpr platform::Duration LOG_INTERVAL = std::chrono::seconds(1);

VpnError cancelled() { return VpnError::state("Home forwarder was cancelled"); }
VpnError device_lost() {
  return VpnError::io(std::make_error_code(std::errc::connection_reset));
}
VpnError no_descriptor() {
  return VpnError::io(std::make_error_code(std::errc::too_many_files_open));
}

// Bytes the home side has sent towards the device, for the linger after the device's end.
using Progress = std::atomic<std::uint64_t>;

rt::Task<void> run_flow_task(TcpStream stream, LeaseContext context) {
  const SocketAddr source = stream.source();
  const SocketAddr destination = stream.destination();
  auto flow = run_flow(std::move(stream), destination, std::move(context));
  auto result = co_await std::move(flow);
  if (!result) {
    VLOG_RATE_LIMITED(platform::log::Level::Debug, LOG_INTERVAL, LOG_TARGET, "Home TCP forwarding ended",
                      {"source", platform::net::to_string(source)},
                      {"destination", platform::net::to_string(destination)}, {"error", to_string(result.error())});
  }
}

// Device to host: at the device's end of stream the host connection's writing side shuts down.
rt::Task<std::expected<void, std::error_code>> copy_to_host(TcpStream& device, rt::AsyncFd& host) {
  std::vector<std::uint8_t> buffer(COPY_BUFFER_BYTES);
  const int fd = host.fd();
  for (;;) {
    auto reading = device.read(buffer);
    const std::size_t count = co_await std::move(reading);
    if (count == 0) break;
    std::size_t at = 0;
    while (at < count) {
      auto writing = host.io(rt::Interest::Writable, [fd, &buffer, at, count] {
        return ::send(fd, buffer.data() + at, count - at, MSG_NOSIGNAL);
      });
      auto written = co_await std::move(writing);
      if (!written) co_return std::unexpected(written.error());
      at += *written;
    }
  }
  ::shutdown(fd, SHUT_WR);
  co_return std::expected<void, std::error_code>();
}

// Host to device: at the host's end of stream the device's connection is asked to close.
rt::Task<std::expected<void, std::error_code>> copy_to_device(std::shared_ptr<TcpStream> device,
                                                              std::shared_ptr<rt::AsyncFd> host,
                                                              std::shared_ptr<Progress> progress) {
  std::vector<std::uint8_t> buffer(COPY_BUFFER_BYTES);
  const int fd = host->fd();
  for (;;) {
    auto reading = host->io(rt::Interest::Readable, [fd, &buffer] { return ::recv(fd, buffer.data(), buffer.size(), 0); });
    auto count = co_await std::move(reading);
    if (!count) co_return std::unexpected(count.error());
    if (*count == 0) break;
    auto writing = device->write_all(std::span<const std::uint8_t>(buffer.data(), *count));
    auto written = co_await std::move(writing);
    if (!written) co_return std::unexpected(home_dns::tcp::to_error_code(written.error()));
    progress->fetch_add(*count, std::memory_order_relaxed);
  }
  (void)device->try_shutdown();
  co_return std::expected<void, std::error_code>();
}

using BackDirection = rt::AbortOnDropHandle<std::expected<void, std::error_code>>;

rt::Task<std::expected<std::expected<void, std::error_code>, rt::JoinError>> join_back(BackDirection& back) {
  co_return co_await back;
}

rt::Task<VpnResult<void>> copy_both(std::shared_ptr<TcpStream> device, std::shared_ptr<rt::AsyncFd> host) {
  auto progress = std::make_shared<Progress>(0);
  // The other direction runs as a task of its own, aborted should this one be dropped.
  BackDirection back(rt::spawn(copy_to_device(device, host, progress)));
  auto forth = copy_to_host(*device, *host);
  auto forth_result = co_await std::move(forth);
  if (!forth_result) co_return std::unexpected(VpnError::io(forth_result.error()));
  // The device has ended its side. The home side ends its own, or keeps sending: a home side
  // silent for HOST_LINGER loses its connection (dropping `back` closes it).
  std::uint64_t seen = progress->load(std::memory_order_relaxed);
  for (;;) {
    auto joining = join_back(back);
    auto back_joined = co_await rt::timeout(HOST_LINGER, std::move(joining));
    if (back_joined) {
      if (!*back_joined)
        co_return std::unexpected(VpnError::io(std::make_error_code(std::errc::operation_canceled)));
      if (!**back_joined) co_return std::unexpected(VpnError::io((**back_joined).error()));
      co_return VpnResult<void>();
    }
    const std::uint64_t now = progress->load(std::memory_order_relaxed);
    if (now == seen) co_return std::unexpected(VpnError::io(std::make_error_code(std::errc::timed_out)));
    seen = now;
  }
}

// What the home server should see of a device that is gone: a reset, once the socket closes.
void reset_on_close(const rt::AsyncFd& host) {
  const linger abortive{1, 0};
  (void)::setsockopt(host.fd(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
}

// A place among the lease's host connections. A lease at its bound waits until one of its own
// flows ends: its stack admits a new connection only where an old one gave way, and a flow
// whose connection gave way ends at once, so the wait is short; it is also the sign of a
// device that churns connections (a SYN flood), which is said once a second at most.
rt::Task<std::optional<rt::SemaphorePermit>> host_connection_slot(const LeaseContext& context) {
  auto permit = context.host_connections.try_acquire();
  if (permit) co_return std::move(*permit);
  VLOG_RATE_LIMITED(platform::log::Level::Warn, LOG_INTERVAL, LOG_TARGET,
                    "Home device holds as many host connections as its stack allows; new flow waits",
                    {"device", platform::net::to_string(context.ipv4)},
                    {"bound", context.host_connection_bound});
  auto acquiring = context.host_connections.acquire();
  auto acquired = co_await std::move(acquiring);
  if (!acquired) co_return std::nullopt;
  co_return std::move(*acquired);
}

rt::Task<VpnResult<rt::AsyncFd>> connect_or_cancel(SocketAddr destination, rt::CancellationToken cancel) {
  auto cancelled_wait = cancel.cancelled();
  auto connecting = rt::timeout(CONNECT_LIMIT, connect_tcp(destination));
  auto first = co_await rt::select_in_order(std::move(cancelled_wait), std::move(connecting));
  if (first.index() == 0) co_return std::unexpected(cancelled());
  auto& attempt = std::get<1>(first);
  if (!attempt) co_return std::unexpected(VpnError::connection_timeout(platform::net::to_string(destination)));
  if (!*attempt) co_return std::unexpected(VpnError::io(attempt->error()));
  co_return std::move(**attempt);
}

rt::Task<VpnResult<void>> copy_or_cancel(std::shared_ptr<TcpStream> device, std::shared_ptr<rt::AsyncFd> host,
                                         rt::CancellationToken cancel) {
  auto cancelled_wait = cancel.cancelled();
  auto copying = copy_both(std::move(device), std::move(host));
  auto first = co_await rt::select_in_order(std::move(cancelled_wait), std::move(copying));
  if (first.index() == 0) co_return std::unexpected(cancelled());
  co_return std::move(std::get<1>(first));
}

struct DnsUpstream {
  home_dns::tcp::UpstreamConfig config;
  bool observe = false;
};

// Where a connection to the virtual resolver goes, or why it may not.
VpnResult<DnsUpstream> dns_upstream(const SocketAddr& destination, const LeaseContext& context) {
  if (!virtual_dns_admitted(context.authorization, destination.ip)) {
    return std::unexpected(VpnError::security("Home policy does not permit virtual DNS"));
  }
  DnsUpstream upstream;
  if (const auto* strict = std::get_if<home::StrictHomeDns>(&context.dns.kind)) {
    upstream.config.resolvers = {strict->resolver};
    upstream.config.transport = strict->transport;
  } else if (const auto* fallback = std::get_if<home::HostFallbackDns>(&context.dns.kind)) {
    if (fallback->resolvers) upstream.config.resolvers = *fallback->resolvers;
    upstream.config.transport = home::HomeResolverTransport::UdpAndTcp;
    upstream.observe = true;
  } else {
    return std::unexpected(VpnError::security("current-network DNS cannot enter Home virtual DNS"));
  }
  return upstream;
}

rt::Task<VpnResult<void>> proxy_dns(TcpStream& stream, DnsUpstream upstream, const LeaseContext& context) {
  auto authorization = std::make_shared<const LeaseDnsAuthorization>(context.authorization);
  home_dns::tcp::DeviceStream device(stream);
  home_dns::BufferedStream reader(device, DNS_READ_BUFFER_BYTES);
  home_dns::tcp::PassiveObserverStart start_observer =
      dns_observer::observer_start(context.authorization, context.budget, context.resources);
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
    auto event = co_await rt::select_in_order(std::move(cancelled), std::move(authorization_cancelled),
                                              std::move(ended), std::move(accepting));
    if (event.index() < 2) break;
    if (event.index() == 2) {
      const auto& outcome = std::get<2>(event);
      if (outcome && !*outcome) {
        VLOG_DEBUG(tcp_flow_detail::LOG_TARGET, "Home TCP worker failed", {"error", rt::to_string(outcome->error())});
      }
      continue;
    }
    auto& accepted = std::get<3>(event);
    if (!accepted) break;
    // Only the lease's own addresses may open flows; others are dropped unseen.
    if (!context.is_own_address(accepted->source().ip)) continue;
    flows.spawn(tcp_flow_detail::run_flow_task(std::move(*accepted), context));
  }
  context.cancel.cancel();
  for (;;) {
    auto outcome = co_await flows.join_next();
    if (!outcome) break;
  }
}

rt::Task<VpnResult<rt::AsyncFd>> authorized_connect(platform::net::SocketAddr destination,
                                                    home_authorization::HomeAuthorizationHandle authorization,
                                                    rt::CancellationToken cancel) {
  auto connecting = tcp_flow_detail::connect_or_cancel(destination, std::move(cancel));
  auto live = authorization.wait_live(std::move(connecting));
  co_return co_await std::move(live);
}

rt::Task<VpnResult<void>> forward_stream(std::shared_ptr<netstack_brastack::tcp::TcpStream> device,
                                         std::shared_ptr<rt::AsyncFd> host,
                                         home_authorization::HomeAuthorizationHandle authorization,
                                         rt::CancellationToken cancel) {
  auto copying = tcp_flow_detail::copy_or_cancel(std::move(device), std::move(host), std::move(cancel));
  auto live = authorization.wait_live(std::move(copying));
  co_return co_await std::move(live);
}

rt::Task<VpnResult<void>> run_flow(netstack_brastack::tcp::TcpStream stream, platform::net::SocketAddr destination,
                                   LeaseContext context) {
  std::optional<VpnError> refused;
  if (auto live = context.authorization.ensure_live(); !live) {
    refused = std::move(live.error());
  } else if (is_gateway_host_port(destination)) {
    refused = VpnError::security("Home host access at the gateway tunnel address needs native host forwarding");
  } else if (is_virtual_resolver(destination)) {
    auto upstream = tcp_flow_detail::dns_upstream(destination, context);
    if (upstream) {
      auto proxying = tcp_flow_detail::proxy_dns(stream, std::move(*upstream), context);
      co_return co_await std::move(proxying);
    }
    refused = std::move(upstream.error());
  }
  if (refused) {
    std::move(stream).abort();
    co_return std::unexpected(std::move(*refused));
  }
  // From here on, the stack losing the device's connection ends the flow at once, whatever
  // it waits for: nothing would pass any more, and the host side must not outlive it.
  std::optional<rt::SemaphorePermit> slot;
  {
    auto cancelled = context.cancel.cancelled();
    auto lost = stream.lost();
    auto waiting = tcp_flow_detail::host_connection_slot(context);
    auto first = co_await rt::select_in_order(std::move(cancelled), std::move(lost), std::move(waiting));
    if (first.index() == 1) co_return std::unexpected(tcp_flow_detail::device_lost());
    if (first.index() == 2) slot = std::move(std::get<2>(first));
    if (!slot) {
      std::move(stream).abort();
      co_return std::unexpected(tcp_flow_detail::cancelled());
    }
  }
  std::optional<rt::SemaphorePermit> descriptor = host_descriptors::take_flow_descriptor(context.descriptors);
  if (!descriptor) {
    std::move(stream).abort();
    co_return std::unexpected(tcp_flow_detail::no_descriptor());
  }
  std::optional<rt::AsyncFd> connected;
  {
    auto lost = stream.lost();
    auto connecting = authorized_connect(destination, context.authorization, context.cancel);
    auto first = co_await rt::select_in_order(std::move(lost), std::move(connecting));
    if (first.index() == 0) co_return std::unexpected(tcp_flow_detail::device_lost());
    auto& attempt = std::get<1>(first);
    if (!attempt) {
      std::move(stream).abort();
      co_return std::unexpected(std::move(attempt.error()));
    }
    connected.emplace(std::move(*attempt));
  }
  auto device = std::make_shared<netstack_brastack::tcp::TcpStream>(std::move(stream));
  auto host = std::make_shared<rt::AsyncFd>(std::move(*connected));
  auto lost = device->lost();
  auto copying = forward_stream(device, host, context.authorization, context.cancel);
  auto first = co_await rt::select_in_order(std::move(lost), std::move(copying));
  if (first.index() == 0) {
    tcp_flow_detail::reset_on_close(*host);
    co_return std::unexpected(tcp_flow_detail::device_lost());
  }
  co_return std::move(std::get<1>(first));
}

}  // namespace mesh_vpn::userspace_gateway::home_forwarder::tcp
