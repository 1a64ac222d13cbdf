/*
 * Runs the gateway's packet device: start builds one user-space TCP/IP stack, spawns tasks for its
 * runner, the mDNS bridge and the TCP and UDP forwarders, and keeps the packet ends of stack and
 * bridge in the device. On the shared path, send feeds the bridge or the stack and next_packet
 * takes what either emits. Packets given to send_home go through the Home forwarders instead, and
 * receive_packet merges both outputs. The tasks and the device share one cancellation token, which
 * ends the waits of the shared path with an error.
 */
#include "userspace_gateway/device.hpp"

#include <algorithm>
#include <utility>

#include "platform/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/unless_cancelled.hpp"
#include "userspace_gateway/egress_leases.hpp"
#include "userspace_gateway/host_descriptors.hpp"
#include "userspace_gateway/tcp_capacity.hpp"
#include "userspace_gateway/udp_egress.hpp"

namespace mesh_vpn::userspace_gateway {

namespace device_detail {

namespace rt = platform::runtime;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* LOG_TARGET = "mesh_vpn::userspace_gateway";

// Gives send and next_packet the same state error wherever they notice the cancellation.
VpnError gateway_cancelled() { return VpnError::state("userspace gateway cancelled"); }

// Ends with the token, or logs the runner's failure once.
rt::Task<void> run_stack(netstack_brastack::runner::BoxFuture runner, rt::CancellationToken cancellation) {
  auto cancelled = cancellation.cancelled();
  auto event = co_await rt::select(std::move(cancelled), std::move(runner));
  if (event.index() == 0) co_return;
  // Index 1 means that the runner ended by itself; an end without an error is not logged.
  const auto& ended = std::get<1>(event);
  if (!ended) {
    VLOG_ERROR(LOG_TARGET, "userspace TCP/IP stack stopped", {"error", netstack_brastack::to_string(ended.error())});
  }
}

// The packet's source address, when it is long enough to hold one.
std::optional<platform::net::IpAddr> source_of(const Bytes& packet) {
  if (packet.empty()) return std::nullopt;
  // The high four bits of the first byte are the IP version, so 0x45 gives 4. The fixed headers
  // take 20 bytes in IPv4 and 40 in IPv6, which keeps the source fields at bytes 12 to 15 and 8 to
  // 23 within bounds. A shorter packet or another version yields nothing.
  if ((packet[0] >> 4) == 4 && packet.size() >= 20) {
    return platform::net::IpAddr::v4(packet[12], packet[13], packet[14], packet[15]);
  }
  if ((packet[0] >> 4) == 6 && packet.size() >= 40) {
    platform::net::V6Octets octets{};
    std::copy_n(packet.begin() + 8, octets.size(), octets.begin());
    return platform::net::IpAddr::v6(octets);
  }
  return std::nullopt;
}

// The waits of send as tasks, for unless_cancelled.
rt::Task<bool> queue_for_bridge(const rt::mpsc::Sender<mdns::Packet>* queries, Bytes packet) {
  auto sending = queries->send(std::move(packet));
  auto sent = co_await std::move(sending);
  // False means that the queue refused the packet; the caller reports that apart from
  // cancellation.
  co_return sent.has_value();
}
// The coroutine frame copies only the pointer, so the semaphore must outlive the task.
rt::Task<std::optional<rt::SemaphorePermit>> take_lock(const rt::Semaphore* lock) {
  auto acquiring = lock->acquire();
  auto acquired = co_await std::move(acquiring);
  if (!acquired) co_return std::nullopt;
  co_return std::move(*acquired);
}

using EgressItem = std::variant<std::optional<Bytes>, std::optional<Bytes>>;

// The next item of the stack, or of the bridge's answers when they are still open.
rt::Task<EgressItem> next_egress_item(netstack_brastack::stack::StackStream* stack,
                                      rt::mpsc::Receiver<mdns::Packet>* answers) {
  if (answers == nullptr) {
    auto next = stack->next();
    std::optional<Bytes> packet = co_await std::move(next);
    // Both alternatives have the same type, so the index alone tells a stack packet (0) from a
    // bridge answer (1), and construction by type would be ambiguous. An empty optional means that
    // this source has ended.
    co_return EgressItem(std::in_place_index<0>, std::move(packet));
  }
  auto from_stack = stack->next();
  auto from_bridge = answers->recv();
  auto event = co_await rt::select(std::move(from_stack), std::move(from_bridge));
  if (event.index() == 0) co_return EgressItem(std::in_place_index<0>, std::move(std::get<0>(event)));
  co_return EgressItem(std::in_place_index<1>, std::move(std::get<1>(event)));
}

}  // namespace device_detail

GatewayStackSettings gateway_stack_settings(std::uint16_t mtu, std::size_t tcp_ceiling) noexcept {
  GatewayStackSettings settings;
  // Only the queue is capped: a ceiling of 100 gives a queue of 100, and a ceiling of 2000 gives
  // 512 while tcp_ceiling stays 2000.
  settings.tcp_queue = std::min(tcp_ceiling, GATEWAY_TCP_QUEUE_MAX);
  settings.tcp_ceiling = tcp_ceiling;
  settings.tcp_socket_limit = tcp_stack_sockets(tcp_ceiling);
  settings.mtu = mtu;
  return settings;
}

netstack_brastack::stack::StackBuilder gateway_stack_builder(const GatewayStackSettings& settings) {
  netstack_brastack::stack::StackBuilder builder;
  // The last growth argument is a budget that rises with the ceiling. The ceiling is widened to 64
  // bits before the multiplication, so the product cannot wrap in a 32-bit size_t.
  builder.stack_queue_capacity(settings.packet_queue)
      .enable_udp(true)
      .udp_queue_capacity(settings.udp_queue)
      .enable_tcp(true)
      .tcp_queue_capacity(settings.tcp_queue)
      .tcp_socket_limit(settings.tcp_socket_limit)
      .enable_icmp(false)
      .device_mtu(settings.mtu)
      .stream_buffer_capacities(TCP_STAGING_BYTES, TCP_STAGING_BYTES)
      .socket_buffer_capacities(TCP_RECEIVE_WINDOW_BYTES, TCP_SEND_WINDOW_BYTES)
      .buffer_growth(TCP_RECEIVE_WINDOW_LIMIT_BYTES, TCP_SEND_WINDOW_LIMIT_BYTES,
                     static_cast<std::uint64_t>(settings.tcp_ceiling) * TCP_BUFFER_GROWTH_PER_FLOW_BYTES);
  return builder;
}

UserSpaceGatewayDevice::UserSpaceGatewayDevice(netstack_brastack::stack::StackSink ingress,
                                               netstack_brastack::stack::StackStream egress,
                                               platform::runtime::mpsc::Sender<mdns::Packet> mdns_queries,
                                               platform::runtime::mpsc::Receiver<mdns::Packet> mdns_answers,
                                               std::shared_ptr<HomeForwarderPaths> home_forwarders,
                                               std::shared_ptr<const std::atomic<bool>> ipv6_egress,
                                               platform::runtime::CancellationToken cancellation)
    : mdns_queries_(std::move(mdns_queries)),
      home_forwarders_(std::move(home_forwarders)),
      ingress_(std::move(ingress)),
      stack_egress_(std::move(egress)),
      mdns_answers_(std::move(mdns_answers)),
      ipv6_egress_(std::move(ipv6_egress)),
      cancellation_(std::move(cancellation)) {}

VpnResult<std::shared_ptr<UserSpaceGatewayDevice>> UserSpaceGatewayDevice::start(GatewayDeviceOptions options) {
  // The settings read the MTU and the ceiling here because the next line moves options away.
  auto builder = gateway_stack_builder(gateway_stack_settings(options.mtu, options.capacity.ceiling));
  return start(std::move(options), std::move(builder));
}

VpnResult<std::shared_ptr<UserSpaceGatewayDevice>> UserSpaceGatewayDevice::start(
    GatewayDeviceOptions options, netstack_brastack::stack::StackBuilder builder) {
  namespace rt = platform::runtime;
  using namespace device_detail;
  // One flag is shared by the monitor that returns it, the UDP forwarder and the device, which
  // exposes it through ipv6_egress().
  std::shared_ptr<const std::atomic<bool>> ipv6_egress =
      spawn_ipv6_egress_monitor(options.cancellation, options.ipv6_probe);
  auto built = std::move(builder).build();
  if (!built) {
    return std::unexpected(
        VpnError::state("cannot create userspace IP stack: " + netstack_brastack::to_string(built.error())));
  }
  // A builder passed in by the caller may leave one of these parts out. They are checked before
  // the stack and forwarding tasks are spawned, so a failure here leaves none of those running.
  if (!built->runner) return std::unexpected(VpnError::state("userspace TCP/IP stack runner is unavailable"));
  if (!built->udp) return std::unexpected(VpnError::state("userspace UDP forwarding is unavailable"));
  if (!built->listener) return std::unexpected(VpnError::state("userspace TCP forwarding is unavailable"));
  auto [ingress, egress] = std::move(built->stack).split();
  // The two queues run in opposite directions: the bridge takes the receiving end of queries and
  // the sending end of answers, and the device keeps the other two. When the bridge lets go of its
  // sending end, next_packet can see that the answers have ended.
  auto queries = rt::mpsc::channel<mdns::Packet>(mdns::BRIDGE_QUEUE);
  auto answers = rt::mpsc::channel<mdns::Packet>(mdns::BRIDGE_QUEUE);

  (void)rt::spawn(run_stack(std::move(*built->runner), options.cancellation));
  (void)rt::spawn(mdns::forward(std::move(queries.second), std::move(answers.first), options.mtu, options.cancellation));
  // A device's TCP and UDP flows share its descriptor account and its lines.
  const std::size_t ceiling = options.capacity.ceiling;
  // The TCP options copy this pointer and the UDP options take over the local one, so the account
  // lives as long as a forwarder holds it and does not depend on the device.
  auto leases = std::make_shared<EgressLeases>(
      host_descriptors::flow_descriptors(),
      EgressPlaces{.tcp_connections = ceiling, .tcp_waits_at_share = tcp_waits_at_share(ceiling)},
      options.cancellation);
  TcpEgressOptions tcp{
      .dns_servers = options.dns_servers,
      .capacity = options.capacity,
      .admission = options.admission,
      .cancellation = options.cancellation,
      .leases = leases,
  };
  (void)rt::spawn(forward_tcp(std::move(*built->listener), std::move(tcp)));
  UdpEgressOptions udp{
      .dns_servers = options.dns_servers,
      .ipv6_egress = ipv6_egress,
      .admission = options.admission,
      .cancellation = options.cancellation,
      .mtu = options.mtu,
      .local_dns = mdns::local_dns_resolver(options.local_lookup),
      .leases = std::move(leases),
  };
  (void)rt::spawn(forward_udp(std::move(*built->udp), std::move(udp)));

  // The constructor is private, which make_shared cannot reach, hence the plain new. The token and
  // the IPv6 flag are moved only now, after the tasks have received their copies.
  return std::shared_ptr<UserSpaceGatewayDevice>(new UserSpaceGatewayDevice(
      std::move(ingress), std::move(egress), std::move(queries.first), std::move(answers.second),
      std::move(options.home_forwarders), std::move(ipv6_egress), std::move(options.cancellation)));
}

platform::runtime::Task<VpnResult<void>> UserSpaceGatewayDevice::send(std::vector<std::uint8_t> packet) {
  namespace rt = platform::runtime;
  using namespace device_detail;
  if (cancellation_.is_cancelled()) co_return std::unexpected(gateway_cancelled());
  // The parse result serves only as a test; the whole packet goes to the bridge and skips the
  // stack. This branch does not take the ingress lock, so a full bridge queue does not hold up
  // stack writes by other callers.
  if (mdns::parse_query(packet)) {
    auto queuing = rt::unless_cancelled(cancellation_, queue_for_bridge(&mdns_queries_, std::move(packet)));
    auto queued = co_await std::move(queuing);
    // The outer value is empty on cancellation; the inner one is false when the queue is closed.
    if (!queued) co_return std::unexpected(gateway_cancelled());
    if (!*queued) co_return std::unexpected(VpnError::state("userspace gateway mDNS queue closed"));
    co_return VpnResult<void>{};
  }
  auto locking = rt::unless_cancelled(cancellation_, take_lock(&ingress_lock_));
  auto locked = co_await std::move(locking);
  if (!locked || !*locked) co_return std::unexpected(gateway_cancelled());
  // The permit lives in the coroutine frame until the function returns, so it covers the awaited
  // write below. Without it, two callers could write into the sink at once.
  const rt::SemaphorePermit hold = std::move(**locked);
  auto writing = rt::unless_cancelled(cancellation_, ingress_.send(std::move(packet)));
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(gateway_cancelled());
  if (!*written) {
    co_return std::unexpected(
        VpnError::state("userspace stack ingress failed: " + netstack_brastack::to_string(written->error())));
  }
  co_return VpnResult<void>{};
}

platform::runtime::Task<VpnResult<std::vector<std::uint8_t>>> UserSpaceGatewayDevice::next_packet() {
  namespace rt = platform::runtime;
  using namespace device_detail;
  if (cancellation_.is_cancelled()) co_return std::unexpected(gateway_cancelled());
  // This wait is not tied to the token. On cancellation the current holder wakes from its own wait
  // and gives the permit back, and the next caller then meets the second token check below.
  auto locking = egress_lock_.acquire();
  auto locked = co_await std::move(locking);
  if (!locked) co_return std::unexpected(gateway_cancelled());  // the lock is never closed
  const rt::SemaphorePermit hold = std::move(*locked);
  // What is queued already goes out without a wait; which queue is looked at first
  // alternates, so that neither starves the other.
  if (cancellation_.is_cancelled()) co_return std::unexpected(gateway_cancelled());
  // The flag starts false, so the first call looks at the answers first, the second at the stack,
  // and so on.
  prefer_answers_ = !prefer_answers_;
  // An empty queue and a closed one look the same here; the end of the bridge is acted on only in
  // the waiting loop.
  const auto queued_answer = [this]() -> std::optional<std::vector<std::uint8_t>> {
    if (!mdns_answers_) return std::nullopt;
    auto answer = mdns_answers_->try_recv();
    if (!answer) return std::nullopt;
    return std::move(*answer);
  };
  if (prefer_answers_) {
    if (auto answer = queued_answer()) co_return std::move(*answer);
  }
  if (auto packet = stack_egress_.try_next()) co_return std::move(*packet);
  if (!prefer_answers_) {
    if (auto answer = queued_answer()) co_return std::move(*answer);
  }
  // Runs at most twice: the only continue follows the end of the bridge, after which answers is
  // null and the item comes from the stack, which returns in either case.
  for (;;) {
    rt::mpsc::Receiver<mdns::Packet>* answers = mdns_answers_ ? &*mdns_answers_ : nullptr;
    auto waiting = rt::unless_cancelled(cancellation_, next_egress_item(&stack_egress_, answers));
    auto item = co_await std::move(waiting);
    if (!item) co_return std::unexpected(gateway_cancelled());
    if (item->index() == 1) {
      auto& answer = std::get<1>(*item);
      if (answer) co_return std::move(*answer);
      mdns_answers_.reset();  // the bridge has ended: the stack alone from now on
      continue;
    }
    auto& packet = std::get<0>(*item);
    // Unlike the end of the bridge, the end of the stack is an error, because the shared path
    // cannot go on without it.
    if (!packet) co_return std::unexpected(VpnError::state("userspace stack egress closed"));
    co_return std::move(*packet);
  }
}

platform::runtime::Task<VpnResult<void>> UserSpaceGatewayDevice::send_home(
    home_authorization::HomeAuthorizationHandle authorization, std::vector<std::uint8_t> packet) {
  using namespace device_detail;
  const auto source = source_of(packet);
  // This reference points into the authorization, so the comparison must be finished before the
  // handle is moved into the forwarder call.
  const auto& admitted = authorization.admission();
  // The source must equal the tunnel address admitted for its own IP version. A packet whose
  // source cannot be read is refused in the same way as one with a foreign source.
  const bool owned = source && (source->is_v4() ? *source == admitted.tunnel_ip : *source == admitted.tunnel_ipv6);
  if (!owned) co_return std::unexpected(VpnError::security("Home packet source does not match its authorization"));
  auto sending = home_forwarders_->send(std::move(authorization), std::move(packet));
  co_return co_await std::move(sending);
}

platform::runtime::Task<VpnResult<void>> UserSpaceGatewayDevice::send_validated_home(
    home_authorization::HomeAuthorizationHandle authorization, std::vector<std::uint8_t> packet) {
  // There is no source check here; the caller has to have validated the packet. It takes the
  // ordinary shared path, so an mDNS query goes to the bridge. The handle stays in this
  // coroutine's frame, which keeps it alive throughout wait_live.
  auto sending = send(std::move(packet));
  co_return co_await authorization.wait_live(std::move(sending));
}

platform::runtime::Task<VpnResult<UserSpaceGatewayDevice::DevicePacket>> UserSpaceGatewayDevice::receive_packet() {
  namespace rt = platform::runtime;
  // Each call starts a read on both paths and returns the outcome of the one that select reports.
  // An error from that path is passed on as it is, without falling back to the other.
  auto home = home_forwarders_->receive();
  auto shared = next_packet();
  auto event = co_await rt::select(std::move(home), std::move(shared));
  if (event.index() == 0) {
    auto& egress = std::get<0>(event);
    if (!egress) co_return std::unexpected(std::move(egress.error()));
    // The credit travels with the packet, so the lease stack's share stays taken until the
    // receiver of the packet releases it.
    DevicePacket out{std::move(egress->packet), std::move(egress->authorization), std::move(egress->credit)};
    co_return out;
  }
  auto& packet = std::get<1>(event);
  if (!packet) co_return std::unexpected(std::move(packet.error()));
  // The missing authorization tells the caller that this packet belongs to the shared gateway; its
  // credit stays at the default.
  DevicePacket out{std::move(*packet), std::nullopt};
  co_return out;
}

}  // namespace mesh_vpn::userspace_gateway
