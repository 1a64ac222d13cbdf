/*
 * Sorts the IP packets a device sends onto bounded queues by protocol, and assembles the stack
 * around those queues. The sink holds at most one accepted packet: start_send checks and stores
 * it, then try_flush or ready moves it to its queue, so a flush has to come before the next
 * start_send. ICMP travels on the TCP queue, because the builder gives both the same sender. The
 * UDP write half and the TCP side share one outbound queue, which StackStream reads.
 */
#include "netstack_brastack/stack.hpp"

#include <chrono>

#include "brastack/socket/tcp.hpp"
#include "packet.hpp"
#include "platform/log.hpp"

namespace netstack_brastack::stack {

namespace stack_detail {
constexpr std::string_view LOG_TARGET = "netstack_brastack::stack";
// A device sends what it likes: its packets' lines come at most once a second from each place.
constexpr auto LOG_INTERVAL = std::chrono::seconds(1);
}  // namespace stack_detail

namespace mpsc = platform::runtime::mpsc;
using brastack::wire::ip::Protocol;

StackSink::StackSink(std::optional<mpsc::Sender<Packet>> udp_sender,
                     std::optional<mpsc::Sender<Packet>> tcp_sender,
                     std::optional<mpsc::Sender<Packet>> icmp_sender, filter::IpFilters filters)
    : udp_sender_(std::move(udp_sender)),
      tcp_sender_(std::move(tcp_sender)),
      icmp_sender_(std::move(icmp_sender)),
      filters_(std::move(filters)) {}

std::expected<void, IoError> StackSink::start_send(Packet packet) {
  using namespace stack_detail;
  if (packet.empty()) return {};
  const auto header = packet::parse_ip_header(packet);
  // Only a packet that does not parse is an error for the caller; filtered packets and other
  // protocols are dropped below and reported as success.
  if (!header) return std::unexpected(IoError::invalid_input("invalid IP packet: wire::Error"));
  if (!filters_.allows(header->source, header->destination)) {
    VLOG_RATE_LIMITED(platform::log::Level::Trace, LOG_INTERVAL, LOG_TARGET,
                      "IP packet " + header->source.to_string() + " -> " + header->destination.to_string() +
                          " (allowed? false) throwing away");
    return {};
  }
  switch (header->protocol.number()) {
    case Protocol::ICMP:
    case Protocol::TCP:
    case Protocol::UDP:
    // The assignment replaces whatever is still pending, so the caller has to flush first or the
    // earlier packet is lost.
    case Protocol::ICMPV6: pending_ = Pending{std::move(packet), header->protocol}; return {};
    default:
      VLOG_RATE_LIMITED(
          platform::log::Level::Debug, LOG_INTERVAL, LOG_TARGET,
          "tun IP packet ignored (protocol: " + brastack::wire::ip::debug_string(header->protocol) + ")");
      return {};
  }
}

const std::optional<mpsc::Sender<Packet>>& StackSink::sender_for(Protocol protocol) const {
  switch (protocol.number()) {
    case Protocol::ICMP:
    case Protocol::ICMPV6: return icmp_sender_;
    case Protocol::TCP: return tcp_sender_;
    // start_send stores only the four protocols it lists, so for a pending packet this case means
    // UDP.
    default: return udp_sender_;
  }
}

// Returns nothing while the queue is full, and the packet then stays pending for another try.
// Success means it was queued, that none was pending, or that its protocol is off and it was
// discarded. A closed queue discards it too, but reports a broken pipe.
std::optional<std::expected<void, IoError>> StackSink::try_flush() {
  if (!pending_) return std::expected<void, IoError>{};
  const auto& sender = sender_for(pending_->protocol);
  if (!sender) {
    pending_.reset();  // the protocol is off
    return std::expected<void, IoError>{};
  }
  auto slot = sender->try_reserve();
  if (!slot) {
    if (slot.error() == mpsc::TrySendErrorKind::Full) return std::nullopt;
    pending_.reset();
    return std::expected<void, IoError>(std::unexpected(IoError::broken_pipe("channel is closed")));
  }
  // The packet is moved out before the reset, which destroys what pending_ holds.
  Packet packet = std::move(pending_->packet);
  pending_.reset();
  std::move(*slot).send(std::move(packet));
  return std::expected<void, IoError>{};
}

platform::runtime::Task<std::expected<void, IoError>> StackSink::ready() {
  for (;;) {
    // An empty result means a full queue, so a packet is pending and its sender exists: the
    // dereferences in the wait below rely on both.
    if (auto done = try_flush()) co_return std::move(*done);
    // Wait for room; the packet stays pending if this wait is dropped.
    auto slot = co_await sender_for(pending_->protocol)->reserve();
    if (!slot) {
      pending_.reset();
      co_return std::unexpected(IoError::broken_pipe("channel is closed"));
    }
    Packet packet = std::move(pending_->packet);
    pending_.reset();
    std::move(*slot).send(std::move(packet));
    co_return std::expected<void, IoError>{};
  }
}

platform::runtime::Task<std::expected<void, IoError>> StackSink::send(Packet packet) {
  // The first wait clears a packet left by an earlier call, so that start_send cannot overwrite
  // it; the last one returns once the new packet is in its queue or has been dropped.
  if (auto room = co_await ready(); !room) co_return std::unexpected(std::move(room.error()));
  if (auto accepted = start_send(std::move(packet)); !accepted)
    co_return std::unexpected(std::move(accepted.error()));
  co_return co_await ready();
}

platform::runtime::Task<std::optional<Packet>> StackStream::next() {
  co_return co_await outbound_.recv();
}

std::optional<Packet> StackStream::try_next() {
  auto packet = outbound_.try_recv();
  // An empty queue and a closed one look the same to the caller here.
  if (!packet) return std::nullopt;
  return std::move(*packet);
}

StackBuilder& StackBuilder::tcp_socket_lease(tcp::socket_pool::TcpSocketLease lease) {
  // Read before the lease is moved away on the next line. It replaces a limit set earlier.
  tcp_socket_limit_ = static_cast<std::size_t>(lease.max_per_lease());
  tcp_socket_lease_.emplace(std::move(lease));
  return *this;
}

// Consumes the builder: the lease and the filters are moved out, and the lease is gone even when
// creating the listener fails.
std::expected<BuiltStack, IoError> StackBuilder::build() && {
  if (tcp_socket_limit_ > MAX_TCP_SOCKET_LIMIT) {
    return std::unexpected(IoError::invalid_input("TCP socket limit exceeds semaphore capacity"));
  }
  // A bounded queue has room for at least one packet.
  const auto capacity = [](std::size_t requested) { return requested == 0 ? std::size_t{1} : requested; };
  auto [outbound_sender, outbound_receiver] = mpsc::channel<Packet>(capacity(stack_queue_capacity_));
  std::optional<mpsc::Sender<Packet>> udp_sender, tcp_sender, icmp_sender;
  std::optional<mpsc::Receiver<Packet>> udp_receiver, tcp_receiver;
  if (udp_enabled_) {
    auto [sender, receiver] = mpsc::channel<Packet>(capacity(udp_queue_capacity_));
    udp_sender.emplace(std::move(sender));
    udp_receiver.emplace(std::move(receiver));
  }
  if (tcp_enabled_) {
    auto [sender, receiver] = mpsc::channel<Packet>(capacity(tcp_queue_capacity_));
    tcp_sender.emplace(std::move(sender));
    tcp_receiver.emplace(std::move(receiver));
  }
  if (icmp_enabled_ && !tcp_enabled_) return std::unexpected(IoError::invalid_input("ICMP requires TCP"));
  // A copy, since the sink needs the TCP sender as well: both protocols then compete for the same
  // queue's room.
  if (icmp_enabled_) icmp_sender = tcp_sender;

  std::optional<udp::UdpSocket> udp_socket;
  if (udp_enabled_)
    udp_socket.emplace(
        udp::UdpSocket{udp::ReadHalf(std::move(*udp_receiver)), udp::WriteHalf(outbound_sender)});

  std::optional<runner::BoxFuture> runner;
  std::optional<tcp::TcpListener> listener;
  if (tcp_enabled_) {
    const std::size_t socket_receive = socket_buffers_.first;
    const std::size_t socket_send = socket_buffers_.second;
    // The receive size alone tells whether stream sizes were set: (0, 4096) falls back to the
    // socket sizes for both directions, while (4096, 0) counts as set and is refused by the zero
    // check below.
    const bool stream_set = stream_buffers_.first != 0;
    const std::size_t stream_receive = stream_set ? stream_buffers_.first : socket_receive;
    const std::size_t stream_send = stream_set ? stream_buffers_.second : socket_send;
    if (socket_receive == 0 || socket_send == 0 || stream_receive == 0 || stream_send == 0) {
      return std::unexpected(IoError::invalid_input("TCP buffer capacity must be nonzero and addressable"));
    }
    if (socket_receive > brastack::socket::tcp::MAX_RX_CAPACITY) {
      return std::unexpected(IoError::invalid_input("TCP buffer capacity must be nonzero and addressable"));
    }
    std::size_t socket_limit = tcp_socket_limit_;
    // The smaller limit wins: a lease maximum of 100 cuts a limit of 500 to 100 and leaves one of
    // 50 alone. This has to come before the lease is moved into the config.
    if (tcp_socket_lease_ && tcp_socket_lease_->max_per_lease() < socket_limit) {
      socket_limit = static_cast<std::size_t>(tcp_socket_lease_->max_per_lease());
    }
    tcp::RunnerConfig config{socket_receive, socket_send,  stream_receive,
                             stream_send,    socket_limit, std::move(tcp_socket_lease_)};
    // Raised to the configured size first, then capped. As that size was checked against the same
    // cap above, the limit never ends up below it: 4096 configured with a growth limit of 0 gives
    // 4096, so the buffer cannot grow.
    config.socket_receive_limit =
        std::min<std::size_t>(std::max<std::size_t>(buffer_growth_.receive_limit, socket_receive),
                              brastack::socket::tcp::MAX_RX_CAPACITY);
    // Only the lower bound applies to the send side; no maximum is imposed here.
    config.socket_send_limit = std::max<std::size_t>(buffer_growth_.send_limit, socket_send);
    config.buffer_growth_budget = buffer_growth_.total;
    if (orphan_limits_) {
      config.orphan_closed_window = orphan_limits_->first;
      config.orphan_fin_wait_2 = orphan_limits_->second;
    }
    config.silent_peer_limit = silent_peer_limit_;
    auto created = tcp::create_listener(std::move(*tcp_receiver), capacity(tcp_queue_capacity_),
                                        outbound_sender, device_mtu_, std::move(config));
    if (!created) return std::unexpected(std::move(created.error()));
    runner.emplace(std::move(created->first));
    listener.emplace(std::move(created->second));
  }
  // A protocol that is off leaves its sender empty. The sink still accepts such packets and
  // discards them when it flushes.
  StackSink sink(std::move(udp_sender), std::move(tcp_sender), std::move(icmp_sender),
                 std::move(ip_filters_));
  return BuiltStack{Stack(std::move(sink), StackStream(std::move(outbound_receiver))), std::move(runner),
                    std::move(udp_socket), std::move(listener)};
}

}  // namespace netstack_brastack::stack
