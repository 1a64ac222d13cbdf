/*
 * Accepts TCP connections from the user-space stack and carries them on from the host. The accept
 * loop counts a flow, picks its host destinations and spawns a task without waiting for it. The
 * task finds the device's lease by source address, registers the stream with the lease so that its
 * end can reset it, refuses filtered destinations and leaves connecting and copying to the flow
 * driver. The ceiling derived from physical memory sizes the growing limit, the stack's headroom
 * and, when no shared leases are passed in, the places that the flows compete for.
 */
#include "userspace_gateway/tcp_egress.hpp"

#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <utility>

#include "platform/log.hpp"
#include "platform/runtime/join_set.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/time.hpp"
#include "userspace_gateway/egress_filter.hpp"
#include "userspace_gateway/flow_driver.hpp"
#include "userspace_gateway/host_descriptors.hpp"
#include "userspace_gateway/lease_end.hpp"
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
// Every device together can keep the gateway at its ceiling: said at most once a second.
constexpr platform::Duration CAPACITY_LINE_INTERVAL = std::chrono::seconds(1);
// The floor counts for ceilings below 256: a ceiling of 100 would give 100 / 16 = 6, so 16 is used
// instead.
constexpr std::size_t HEADROOM_MIN = 16;
constexpr std::size_t HEADROOM_DIVISOR = 16;

// A state error and not an Io one, which keeps a cancelled copy out of the "TCP forwarding ended"
// line in run_tcp_flow.
VpnError gateway_cancelled() {
  return VpnError::state("userspace gateway cancelled");
}

// The flow's host connection within the deadline; its failures are said in the device's lines.
rt::Task<VpnResult<rt::AsyncFd>> connect_flow(std::vector<SocketAddr> destinations, SocketAddr source,
                                              SocketAddr destination, std::shared_ptr<LeaseFlows> lease) {
  auto connecting = connect_tcp_destinations(std::move(destinations));
  auto bounded = rt::timeout(TCP_EGRESS_CONNECT_DEADLINE, std::move(connecting));
  // The result is nested three deep, and the checks below peel it in this order: no outer value
  // means the lease's token fired, no second value means the deadline passed, and an error in the
  // third means that no destination could be reached.
  auto outcome = co_await rt::run_until_cancelled(lease->cancel, std::move(bounded));
  if (!outcome) co_return std::unexpected(gateway_cancelled());
  if (!*outcome) {
    VLOG_LIMITED_BY(lease->lines.connect, platform::log::Level::Debug, LOG_TARGET, "TCP egress timed out",
                    {"source", platform::net::to_string(source)},
                    {"destination", platform::net::to_string(destination)});
    // Names the address the device asked for. For a resolver flow that is the resolver's own
    // address, not those of the upstream servers that were tried.
    co_return std::unexpected(VpnError::connection_timeout(platform::net::to_string(destination)));
  }
  // Shares its line limiter with the timeout above, so the two kinds of failure together count
  // against one allowance per lease.
  if (!**outcome) {
    VLOG_LIMITED_BY(lease->lines.connect, platform::log::Level::Debug, LOG_TARGET, "TCP egress failed",
                    {"source", platform::net::to_string(source)},
                    {"destination", platform::net::to_string(destination)}, {"error", (**outcome).error()});
    co_return std::unexpected(VpnError::state(std::move((**outcome).error())));
  }
  co_return std::move(***outcome);
}

// The copy until the gateway's token; the lease's end resets the flow's connection in the
// stack (lease_end), which ends the copy and resets the host's too.
rt::Task<VpnResult<void>> guard_copy(rt::Task<VpnResult<void>> copying, rt::CancellationToken cancellation) {
  auto outcome = co_await rt::run_until_cancelled(cancellation, std::move(copying));
  // An empty outcome means that the token fired before the copy ended; otherwise the copy's own
  // result, good or bad, is passed on unchanged.
  if (!outcome) co_return std::unexpected(gateway_cancelled());
  co_return std::move(*outcome);
}

// Handed to flow tasks by value: a task then shares ownership of the admission and the leases and
// does not depend on the accept loop's frame, which may be gone first.
struct FlowContext {
  std::shared_ptr<admission::GatewayAdmission> admission;
  rt::CancellationToken cancellation;
  std::shared_ptr<EgressLeases> leases;
};

// The flows accepted and not ended yet: one counted while its task lives.
using LiveFlows = std::atomic<std::size_t>;
// Takes over one count that forward_tcp has already added; the constructor adds nothing, so making
// one without that increment would let the counter run below zero. As a coroutine parameter it
// lives in the flow's frame, which covers all the early returns of run_tcp_flow.
class LiveFlow {
 public:
  explicit LiveFlow(std::shared_ptr<LiveFlows> count) : count_(std::move(count)) {}
  LiveFlow(LiveFlow&&) noexcept = default;
  LiveFlow(const LiveFlow&) = delete;
  LiveFlow& operator=(const LiveFlow&) = delete;
  LiveFlow& operator=(LiveFlow&&) = delete;
  ~LiveFlow() {
    // A moved-from guard holds a null pointer, so passing it into the task still subtracts just
    // once. Relaxed order is enough because the counter guards no other data.
    if (count_) count_->fetch_sub(1, std::memory_order_relaxed);
  }

 private:
  std::shared_ptr<LiveFlows> count_;
};

// One accepted connection, counted until it ends; its place is its device's (flow_driver).
rt::Task<void> run_tcp_flow(LiveFlow live, TcpStream stream, std::vector<SocketAddr> destinations, bool internet,
                            FlowContext context) {
  // Both addresses are copied out first, since the stream is moved into the driver below while the
  // last log line still needs them.
  const SocketAddr source = stream.source();
  const SocketAddr destination = stream.destination();
  const admission::ClientLeaseHandle lease = co_await context.admission->by_ip_for_forwarding(source.ip, internet);
  if (!lease) {
    std::move(stream).abort();
    co_return;
  }
  // The device's shared state: the set of stack connections that the lease's end resets, and the
  // LeaseFlows with the log limiters and the cancel token used from here on.
  const std::shared_ptr<EgressLease> egress = context.leases->of(lease);
  watch_lease_end(context.admission, lease, egress, context.cancellation);
  // Kept until the lease's end; one that ended meanwhile has been reset with the others.
  if (!egress->tcp_connections.add(stream)) {
    std::move(stream).abort();
    co_return;
  }
  const std::shared_ptr<LeaseFlows> flows = egress->flows;
  // Never the host's own loopback or the VPN's own addresses (other than the resolver).
  if (!virtual_resolver_destination(destination) && egress_destination_refused(destination.ip)) {
    VLOG_LIMITED_BY(flows->lines.refused, platform::log::Level::Debug, LOG_TARGET,
                    "TCP egress destination refused", {"destination", platform::net::to_string(destination)});
    std::move(stream).abort();
    co_return;
  }
  // Passed to the driver as a task and not awaited here, so the driver controls when the host
  // connection is made. Its captured LeaseFlows pointer keeps the limiters and token alive
  // meanwhile.
  auto connecting = connect_flow(std::move(destinations), source, destination, flows);
  // A plain lambda that calls a coroutine, not a coroutine itself: guard_copy takes the token into
  // its own frame, so the copy does not depend on the lambda's captures once it has started.
  flow_driver::CopyGuard guard = [cancellation = context.cancellation](rt::Task<VpnResult<void>> copying) {
    return guard_copy(std::move(copying), cancellation);
  };
  auto driving = flow_driver::drive(std::move(stream), flows, std::move(connecting), std::move(guard));
  const flow_driver::FlowResult driven = co_await std::move(driving);
  // Refusals and connection failures were said as they happened; a stopped copy (cancelled,
  // or reset at the lease's end) ends without a line.
  if (!driven && driven.error().stage == flow_driver::FlowStage::Copy &&
      driven.error().error.kind() == VpnError::Kind::Io && !egress->tcp_connections.ended()) {
    VLOG_LIMITED_BY(flows->lines.ended, platform::log::Level::Debug, LOG_TARGET, "TCP forwarding ended",
                    {"source", platform::net::to_string(source)},
                    {"destination", platform::net::to_string(destination)},
                    {"error", to_string(driven.error().error)});
  }
  (void)live;
}

}  // namespace tcp_egress_detail

// Leaves total_bytes at 0 when sysinfo fails or the product overflows, which sends
// tcp_connection_capacity to the page figures. totalram is counted in units of mem_unit, hence the
// multiplication. sysconf gives -1 on failure, and that is stored as it is for the caller to
// reject.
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

// With 8 GiB and a reservation of, say, 128 KiB, the quarter is 2 GiB and the ceiling 16,384. With
// 64 GiB the division gives 131,072, which is cut to 50,000.
VpnResult<TcpCapacity> tcp_connection_capacity(const PhysicalMemory& memory) {
  std::uint64_t bytes = memory.total_bytes;
  if (bytes == 0) {
    std::uint64_t product = 0;
    // The signs are tested before the casts, because -1 turned into an unsigned number would pass
    // for an enormous page count.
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
  // Passing this test means the division below yields at least 1, so a successful result has room
  // for a flow. Dividing the memory by 4, instead of multiplying the reservation, cannot overflow.
  if (bytes / 4 < *flow) {
    return std::unexpected(VpnError::state("detected memory " + std::to_string(bytes) +
                                           " bytes cannot cover a userspace TCP socket reservation of " +
                                           std::to_string(*flow) + " bytes within its memory budget"));
  }
  const std::uint64_t ceiling = std::min<std::uint64_t>(bytes / 4 / *flow, TCP_CONNECTION_CEILING_MAX);
  return TcpCapacity{static_cast<std::size_t>(ceiling), bytes};
}

VpnResult<TcpCapacity> tcp_connection_capacity() { return tcp_connection_capacity(read_physical_memory()); }

// From 256 the step is 128, giving 384, then 576; with a ceiling of 500 the second step stops at
// 500. From 100 the minimum step of 64 applies, giving 164. An overflowing sum saturates, so the
// ceiling decides, and the outer max keeps a limit already above the ceiling from shrinking.
std::size_t grown_tcp_limit(std::size_t limit, std::size_t ceiling) noexcept {
  std::size_t grown = 0;
  if (__builtin_add_overflow(limit, std::max(TCP_LIMIT_GROWTH_MIN, limit / 2), &grown)) {
    grown = std::numeric_limits<std::size_t>::max();
  }
  return std::max(limit, std::min(grown, ceiling));
}

// A ceiling of 1,000 gives 62 extra sockets, and the maximum of 50,000 gives 3,125.
std::size_t tcp_socket_headroom(std::size_t ceiling) noexcept {
  return std::max(tcp_egress_detail::HEADROOM_MIN, ceiling / tcp_egress_detail::HEADROOM_DIVISOR);
}

std::size_t tcp_stack_sockets(std::size_t ceiling) noexcept { return ceiling + tcp_socket_headroom(ceiling); }

// At a ceiling of 50,000 this is 3,125 / 4 = 781. The headroom is at least 16, so the result is at
// least 4 and waiting is possible at small ceilings too.
std::size_t tcp_waits_at_share(std::size_t ceiling) noexcept { return tcp_socket_headroom(ceiling) / 4; }

std::vector<platform::net::SocketAddr> tcp_egress_destinations(const platform::net::SocketAddr& destination,
                                                               const std::vector<platform::net::IpAddr>& servers) {
  // A resolver flow can have several candidates, which connect_tcp_destinations races; other flows
  // have exactly one.
  if (virtual_resolver_destination(destination)) return dns::egress_destinations(servers);
  return {destination};
}

platform::runtime::Task<std::expected<platform::runtime::AsyncFd, std::string>> connect_tcp_destinations(
    std::vector<platform::net::SocketAddr> destinations) {
  namespace rt = platform::runtime;
  // Without this check an empty list would fall straight through the loop and fail with an empty
  // message.
  if (destinations.empty()) co_return std::unexpected(std::string("no TCP egress destinations available"));
  // Destroying the set aborts the attempts still running and closes the sockets of any
  // that connected after the winner.
  rt::JoinSet<std::expected<rt::AsyncFd, std::error_code>> attempts;
  // The attempts all start together, so one slow server does not delay the others and the caller's
  // single deadline covers the whole race.
  for (const auto& destination : destinations) attempts.spawn(connect_tcp(destination));
  std::string last_error;
  for (;;) {
    auto next = attempts.join_next();
    auto joined = co_await std::move(next);
    if (!joined) break;
    // Here the task itself failed, as opposed to its connection attempt further down. Both kinds
    // are only remembered, since another attempt may still succeed.
    if (!*joined) {
      last_error = rt::to_string(joined->error());
      continue;
    }
    auto& connected = **joined;
    // The winner is the first to finish connecting, whatever its position in the list.
    if (connected) co_return std::move(*connected);
    last_error = connected.error().message();
  }
  co_return std::unexpected(std::move(last_error));
}

platform::runtime::Task<void> forward_tcp(netstack_brastack::tcp::TcpListener listener, TcpEgressOptions options) {
  namespace rt = platform::runtime;
  using namespace tcp_egress_detail;
  const std::size_t ceiling = options.capacity.ceiling;
  // A small machine starts at its ceiling: with a ceiling of 100 the limit is 100 from the outset
  // and does not grow.
  std::size_t limit = std::min(ceiling, TCP_INITIAL_LIMIT);
  VLOG_INFO(LOG_TARGET, "userspace gateway TCP capacity ready", {"initial", limit}, {"ceiling", ceiling},
            {"memory_bytes", options.capacity.memory_bytes}, {"receive_window_bytes", TCP_RECEIVE_WINDOW_BYTES},
            {"send_window_bytes", TCP_SEND_WINDOW_BYTES}, {"receive_staging_bytes", TCP_STAGING_BYTES},
            {"send_staging_bytes", TCP_STAGING_BYTES});
  // Leases passed in carry their own places. The fallback set is built from this egress's ceiling
  // and is shared with no other egress.
  std::shared_ptr<EgressLeases> leases = options.leases;
  if (!leases) {
    leases = std::make_shared<EgressLeases>(
        host_descriptors::flow_descriptors(),
        EgressPlaces{.tcp_connections = ceiling, .tcp_waits_at_share = tcp_waits_at_share(ceiling)},
        options.cancellation);
  }
  const FlowContext context{options.admission, options.cancellation, std::move(leases)};
  const auto live = std::make_shared<LiveFlows>(0);
  for (;;) {
    auto cancelled = options.cancellation.cancelled();
    auto accepting = listener.accept();
    auto event = co_await rt::select(std::move(cancelled), std::move(accepting));
    // Flows already spawned are not joined on the way out; their copies watch the same token
    // through guard_copy.
    if (event.index() == 0) co_return;
    auto& accepted = std::get<1>(event);
    if (!accepted) co_return;  // the stack's TCP is gone
    // The limit follows the flows the egress carries; beyond the ceiling a flow waits for a
    // place (its device's fair share decides whether it may).
    const std::size_t flows = live->fetch_add(1, std::memory_order_relaxed) + 1;
    // Flow 257 on a limit of 256 raises it to 384. The limit holds nothing back in this loop,
    // which spawns the flow either way.
    while (flows > limit && limit < ceiling) {
      limit = grown_tcp_limit(limit, ceiling);
      VLOG_INFO(LOG_TARGET, "userspace gateway TCP capacity increased", {"limit", limit}, {"ceiling", ceiling});
    }
    // The growth loop has already brought the limit up to the ceiling in this case, so the logged
    // capacity is the ceiling itself.
    if (flows > ceiling) {
      VLOG_RATE_LIMITED(platform::log::Level::Warn, CAPACITY_LINE_INTERVAL, LOG_TARGET,
                        "TCP connection capacity reached; applying backpressure", {"capacity", limit});
    }
    // Read before the stream is moved into the task. The server list is dereferenced for each
    // flow, so options.dns_servers has to be set.
    const SocketAddr destination = accepted->destination();
    std::vector<SocketAddr> destinations = tcp_egress_destinations(destination, *options.dns_servers);
    const bool internet = udp_internet_destination(destination);
    (void)rt::spawn(
        run_tcp_flow(LiveFlow(live), std::move(*accepted), std::move(destinations), internet, context));
  }
}

}  // namespace mesh_vpn::userspace_gateway
