#include "userspace_gateway/tcp_egress.hpp"

#include <sys/socket.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include "platform/log.hpp"
#include "platform/runtime/join_set.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/time.hpp"
#include "userspace_gateway/egress_filter.hpp"
#include "userspace_gateway/host_descriptors.hpp"
#include "userspace_gateway/sockets.hpp"
#include "userspace_gateway/tcp_capacity.hpp"
#include "userspace_gateway/udp_egress.hpp"

namespace mesh_vpn::userspace_gateway {

namespace tcp_egress_detail {

namespace rt = platform::runtime;
using netstack_brastack::tcp::TcpStream;
using platform::net::IpAddr;
using platform::net::SocketAddr;

constexpr const char* LOG_TARGET = "mesh_vpn::userspace_gateway";
// A device opens and ends connections at will: the lines it can cause are rate-limited.
constexpr platform::Duration DEVICE_LINE_INTERVAL = std::chrono::seconds(1);

// How one direction of a flow ended: nothing for its clean end, else the failure.
using DirectionEnd = std::optional<std::string>;

rt::Task<DirectionEnd> copy_device_to_host(TcpStream& device, rt::AsyncFd& host) {
  std::vector<std::uint8_t> buffer(TCP_COPY_BUFFER);
  const int fd = host.fd();
  for (;;) {
    auto reading = device.read(buffer);
    const std::size_t length = co_await std::move(reading);
    if (length == 0) {
      ::shutdown(fd, SHUT_WR);
      co_return std::nullopt;
    }
    std::size_t at = 0;
    while (at < length) {
      auto sending = host.io(rt::Interest::Writable, [fd, &buffer, at, length] {
        return ::send(fd, buffer.data() + at, length - at, MSG_NOSIGNAL);
      });
      auto sent = co_await std::move(sending);
      if (!sent) co_return sent.error().message();
      at += *sent;
    }
  }
}

rt::Task<DirectionEnd> copy_host_to_device(rt::AsyncFd& host, TcpStream& device) {
  std::vector<std::uint8_t> buffer(TCP_COPY_BUFFER);
  const int fd = host.fd();
  for (;;) {
    auto receiving = host.io(rt::Interest::Readable, [fd, &buffer] {
      return ::recv(fd, buffer.data(), buffer.size(), 0);
    });
    auto received = co_await std::move(receiving);
    if (!received) co_return received.error().message();
    if (*received == 0) {
      (void)device.try_shutdown();
      co_return std::nullopt;
    }
    auto writing = device.write_all(std::span<const std::uint8_t>(buffer.data(), *received));
    auto written = co_await std::move(writing);
    if (!written) co_return std::string(netstack_brastack::to_string(written.error()));
  }
}

rt::Task<DirectionEnd> parked_direction() {
  const rt::Notify never;
  auto waiting = never.notified();
  co_await std::move(waiting);
  co_return std::nullopt;
}

struct FlowContext {
  std::shared_ptr<admission::GatewayAdmission> admission;
  rt::CancellationToken cancellation;
};

// One accepted connection; holds its permit until it ends.
rt::Task<void> run_tcp_flow(rt::SemaphorePermit permit, TcpStream stream, std::vector<SocketAddr> destinations,
                            bool internet, FlowContext context) {
  const SocketAddr source = stream.source();
  const SocketAddr destination = stream.destination();
  const admission::ClientLeaseHandle lease = co_await context.admission->by_ip_for_forwarding(source.ip, internet);
  if (!lease) co_return;
  const std::optional<rt::SemaphorePermit> descriptor =
      host_descriptors::take_flow_descriptor(host_descriptors::flow_descriptors());
  if (!descriptor) {
    std::move(stream).abort();
    co_return;
  }
  auto connecting = connect_tcp_destinations(std::move(destinations));
  auto bounded = rt::timeout(TCP_EGRESS_CONNECT_DEADLINE, std::move(connecting));
  auto outcome = co_await rt::run_until_cancelled(context.cancellation, std::move(bounded));
  if (!outcome) co_return;
  if (!*outcome) {
    VLOG_RATE_LIMITED(platform::log::Level::Debug, DEVICE_LINE_INTERVAL, LOG_TARGET, "TCP egress timed out",
                      {"source", platform::net::to_string(source)},
                      {"destination", platform::net::to_string(destination)});
    std::move(stream).abort();
    co_return;
  }
  if (!**outcome) {
    VLOG_RATE_LIMITED(platform::log::Level::Debug, DEVICE_LINE_INTERVAL, LOG_TARGET, "TCP egress failed",
                      {"source", platform::net::to_string(source)},
                      {"destination", platform::net::to_string(destination)}, {"error", (**outcome).error()});
    std::move(stream).abort();
    co_return;
  }
  rt::AsyncFd host = std::move(***outcome);
  auto forwarding =
      forward_tcp_stream(stream, host, source.ip, internet, std::move(context.admission), context.cancellation);
  const TcpForwardingEnd end = co_await std::move(forwarding);
  // A copy that failed resets the device's connection (RFC 1122 section 4.2.2.13): ending it
  // cleanly would pass a home side's failure off as a whole answer.
  if (end == TcpForwardingEnd::Failed) std::move(stream).abort();
  (void)permit;
}

}  // namespace tcp_egress_detail

PhysicalMemory read_physical_memory() noexcept {
  PhysicalMemory memory;
  struct sysinfo info {};
  if (::sysinfo(&info) == 0) {
    std::uint64_t total = 0;
    if (!__builtin_mul_overflow(static_cast<std::uint64_t>(info.totalram), static_cast<std::uint64_t>(info.mem_unit),
                                &total)) {
      memory.total_bytes = total;
    }
  }
  memory.pages = ::sysconf(_SC_PHYS_PAGES);
  memory.page_size = ::sysconf(_SC_PAGESIZE);
  return memory;
}

VpnResult<TcpCapacity> tcp_connection_capacity(const PhysicalMemory& memory) {
  std::uint64_t bytes = memory.total_bytes;
  if (bytes == 0) {
    std::uint64_t product = 0;
    if (memory.pages <= 0 || memory.page_size <= 0 ||
        __builtin_mul_overflow(static_cast<std::uint64_t>(memory.pages), static_cast<std::uint64_t>(memory.page_size),
                               &product) ||
        product == 0) {
      return std::unexpected(VpnError::state("cannot determine available memory for userspace forwarding"));
    }
    bytes = product;
  }
  auto flow = tcp_flow_reservation_bytes();
  if (!flow) return std::unexpected(std::move(flow.error()));
  if (bytes / 4 < *flow) {
    return std::unexpected(VpnError::state("detected memory " + std::to_string(bytes) +
                                           " bytes cannot cover a userspace TCP socket reservation of " +
                                           std::to_string(*flow) + " bytes within its memory budget"));
  }
  const std::uint64_t ceiling = std::min<std::uint64_t>(bytes / 4 / *flow, TCP_CONNECTION_CEILING_MAX);
  return TcpCapacity{static_cast<std::size_t>(ceiling), bytes};
}

VpnResult<TcpCapacity> tcp_connection_capacity() { return tcp_connection_capacity(read_physical_memory()); }

std::size_t grown_tcp_limit(std::size_t limit, std::size_t ceiling) noexcept {
  std::size_t grown = 0;
  if (__builtin_add_overflow(limit, std::max(TCP_LIMIT_GROWTH_MIN, limit / 2), &grown)) {
    grown = std::numeric_limits<std::size_t>::max();
  }
  return std::max(limit, std::min(grown, ceiling));
}

std::vector<platform::net::SocketAddr> tcp_egress_destinations(const platform::net::SocketAddr& destination,
                                                               const std::vector<platform::net::IpAddr>& servers) {
  if (virtual_resolver_destination(destination)) return dns::egress_destinations(servers);
  return {destination};
}

platform::runtime::Task<std::expected<platform::runtime::AsyncFd, std::string>> connect_tcp_destinations(
    std::vector<platform::net::SocketAddr> destinations) {
  namespace rt = platform::runtime;
  if (destinations.empty()) co_return std::unexpected(std::string("no TCP egress destinations available"));
  // Destroying the set aborts the attempts still running and closes the sockets of any
  // that connected after the winner.
  rt::JoinSet<std::expected<rt::AsyncFd, std::error_code>> attempts;
  for (const auto& destination : destinations) attempts.spawn(connect_tcp(destination));
  std::string last_error;
  for (;;) {
    auto next = attempts.join_next();
    auto joined = co_await std::move(next);
    if (!joined) break;
    if (!*joined) {
      last_error = rt::to_string(joined->error());
      continue;
    }
    auto& connected = **joined;
    if (connected) co_return std::move(*connected);
    last_error = connected.error().message();
  }
  co_return std::unexpected(std::move(last_error));
}

platform::runtime::Task<TcpForwardingEnd> forward_tcp_stream(netstack_brastack::tcp::TcpStream& device,
                                                             platform::runtime::AsyncFd& host,
                                                             platform::net::IpAddr source, bool internet,
                                                             std::shared_ptr<admission::GatewayAdmission> admission,
                                                             platform::runtime::CancellationToken cancellation) {
  namespace rt = platform::runtime;
  using namespace tcp_egress_detail;
  // Both directions run in this task, kept in place across the selects below.
  rt::Task<DirectionEnd> outbound = copy_device_to_host(device, host);
  rt::Task<DirectionEnd> inbound = copy_host_to_device(host, device);
  bool outbound_done = false;
  bool inbound_done = false;
  rt::Interval recheck = rt::interval(TCP_ADMISSION_RECHECK);
  std::optional<std::string> failure;
  while (!outbound_done || !inbound_done) {
    auto cancelled = cancellation.cancelled();
    auto tick = recheck.tick();
    auto event = co_await rt::select(outbound, inbound, std::move(cancelled), std::move(tick));
    if (event.index() == 2) co_return TcpForwardingEnd::Cancelled;
    if (event.index() == 3) {
      const admission::ClientLeaseHandle lease = co_await admission->by_ip_for_forwarding(source, internet);
      if (!lease) co_return TcpForwardingEnd::LeaseEnded;
      continue;
    }
    DirectionEnd end = event.index() == 0 ? std::move(std::get<0>(event)) : std::move(std::get<1>(event));
    // The finished direction's place is taken by a wait that never completes.
    if (event.index() == 0) {
      outbound_done = true;
      outbound = parked_direction();
    } else {
      inbound_done = true;
      inbound = parked_direction();
    }
    if (end) {
      failure = std::move(end);
      break;
    }
  }
  if (!failure) co_return TcpForwardingEnd::Completed;
  VLOG_RATE_LIMITED(platform::log::Level::Debug, DEVICE_LINE_INTERVAL, LOG_TARGET, "TCP forwarding ended",
                    {"source", platform::net::to_string(device.source())},
                    {"destination", platform::net::to_string(device.destination())}, {"error", *failure});
  co_return TcpForwardingEnd::Failed;
}

platform::runtime::Task<void> forward_tcp(netstack_brastack::tcp::TcpListener listener, TcpEgressOptions options) {
  namespace rt = platform::runtime;
  using namespace tcp_egress_detail;
  const std::size_t ceiling = options.capacity.ceiling;
  std::size_t limit = std::min(ceiling, TCP_INITIAL_LIMIT);
  const rt::Semaphore permits(limit);
  VLOG_INFO(LOG_TARGET, "userspace gateway TCP capacity ready", {"initial", limit}, {"ceiling", ceiling},
            {"memory_bytes", options.capacity.memory_bytes}, {"receive_window_bytes", TCP_RECEIVE_WINDOW_BYTES},
            {"send_window_bytes", TCP_SEND_WINDOW_BYTES}, {"receive_staging_bytes", TCP_STAGING_BYTES},
            {"send_staging_bytes", TCP_STAGING_BYTES});
  const FlowContext context{options.admission, options.cancellation};
  for (;;) {
    auto permit = permits.try_acquire();
    while (!permit) {
      const std::size_t grown = grown_tcp_limit(limit, ceiling);
      if (grown > limit) {
        permits.add_permits(grown - limit);
        limit = grown;
        VLOG_INFO(LOG_TARGET, "userspace gateway TCP capacity increased", {"limit", limit}, {"ceiling", ceiling});
        permit = permits.try_acquire();
        continue;
      }
      VLOG_RATE_LIMITED(platform::log::Level::Warn, DEVICE_LINE_INTERVAL, LOG_TARGET,
                        "TCP connection capacity reached; applying backpressure", {"capacity", limit});
      auto cancelled = options.cancellation.cancelled();
      auto freed = permits.acquire();
      auto event = co_await rt::select(std::move(cancelled), std::move(freed));
      if (event.index() == 0) co_return;
      auto& acquired = std::get<1>(event);
      if (!acquired) co_return;  // the semaphore is never closed
      permit = std::move(*acquired);
    }
    auto cancelled = options.cancellation.cancelled();
    auto accepting = listener.accept();
    auto event = co_await rt::select(std::move(cancelled), std::move(accepting));
    if (event.index() == 0) co_return;
    auto& accepted = std::get<1>(event);
    if (!accepted) co_return;  // the stack's TCP is gone
    const SocketAddr destination = accepted->destination();
    const bool dns_query = virtual_resolver_destination(destination);
    // Never the host's own loopback or the VPN's own addresses (other than the resolver).
    if (!dns_query && egress_destination_refused(destination.ip)) {
      VLOG_RATE_LIMITED(platform::log::Level::Debug, DEVICE_LINE_INTERVAL, LOG_TARGET,
                        "TCP egress destination refused", {"destination", platform::net::to_string(destination)});
      std::move(*accepted).abort();
      continue;
    }
    std::vector<SocketAddr> destinations = tcp_egress_destinations(destination, *options.dns_servers);
    const bool internet = udp_internet_destination(destination);
    (void)rt::spawn(
        run_tcp_flow(std::move(*permit), std::move(*accepted), std::move(destinations), internet, context));
  }
}

}  // namespace mesh_vpn::userspace_gateway
