#pragma once
// The packet pipe between a caller and one user-space stack. The sink takes the raw IPv4
// and IPv6 packets a device sent, checks them, applies the IP filters and sorts them onto
// the TCP inbound queue (TCP, ICMP, ICMPv6) or the UDP inbound queue; the stream yields the
// packets the stack sends back. Packets move as owned vectors and are never copied; a full
// inbound queue holds the sink's one pending packet and makes the caller wait.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include "netstack_brastack/device.hpp"
#include "netstack_brastack/filter.hpp"
#include "netstack_brastack/io_error.hpp"
#include "netstack_brastack/tcp/runner.hpp"
#include "netstack_brastack/tcp/socket_pool.hpp"
#include "netstack_brastack/tcp/stream.hpp"
#include "netstack_brastack/udp.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/task.hpp"

namespace netstack_brastack::stack {

using device::Packet;

// The sending half of the pipe.
class StackSink {
 public:
  StackSink(std::optional<platform::runtime::mpsc::Sender<Packet>> udp_sender,
            std::optional<platform::runtime::mpsc::Sender<Packet>> tcp_sender,
            std::optional<platform::runtime::mpsc::Sender<Packet>> icmp_sender, filter::IpFilters filters);

  // Checks a packet and holds it for the hand-off. Malformed: "invalid IP packet: " +
  // "wire::Error" (invalid input); refused or of another protocol: dropped with a log line.
  std::expected<void, IoError> start_send(Packet packet);
  // The hand-off without waiting: nothing while the inbound queue is full.
  std::optional<std::expected<void, IoError>> try_flush();
  // Ready for the next packet: hands off the held one, waiting for room.
  platform::runtime::Task<std::expected<void, IoError>> ready();
  platform::runtime::Task<std::expected<void, IoError>> flush() { return ready(); }
  platform::runtime::Task<std::expected<void, IoError>> send(Packet packet);
  bool has_pending() const noexcept { return pending_.has_value(); }

 private:
  struct Pending {
    Packet packet;
    brastack::wire::ip::Protocol protocol;
  };
  const std::optional<platform::runtime::mpsc::Sender<Packet>>& sender_for(
      brastack::wire::ip::Protocol protocol) const;

  std::optional<platform::runtime::mpsc::Sender<Packet>> udp_sender_;
  std::optional<platform::runtime::mpsc::Sender<Packet>> tcp_sender_;
  std::optional<platform::runtime::mpsc::Sender<Packet>> icmp_sender_;
  filter::IpFilters filters_;
  std::optional<Pending> pending_;
};

// The receiving half: every packet the stack sends, until the runner's device and the UDP
// sending half are both gone.
class StackStream {
 public:
  explicit StackStream(platform::runtime::mpsc::Receiver<Packet> outbound) noexcept
      : outbound_(std::move(outbound)) {}
  platform::runtime::Task<std::optional<Packet>> next();
  std::optional<Packet> try_next();

 private:
  platform::runtime::mpsc::Receiver<Packet> outbound_;
};

class Stack {
 public:
  Stack(StackSink sink, StackStream stream) noexcept : sink_(std::move(sink)), stream_(std::move(stream)) {}

  StackSink& sink() noexcept { return sink_; }
  StackStream& stream() noexcept { return stream_; }
  std::pair<StackSink, StackStream> split() && { return {std::move(sink_), std::move(stream_)}; }

 private:
  StackSink sink_;
  StackStream stream_;
};

struct BuiltStack {
  Stack stack;
  std::optional<runner::BoxFuture> runner;
  std::optional<udp::UdpSocket> udp;
  std::optional<tcp::TcpListener> listener;
};

// The largest permit count of the semaphore behind the socket limit.
inline constexpr std::size_t MAX_TCP_SOCKET_LIMIT = (std::size_t{1} << 61) - 1;

class StackBuilder {
 public:
  StackBuilder() : ip_filters_(filter::IpFilters::with_non_broadcast()) {}

  StackBuilder& ip_filters(filter::IpFilters filters) {
    ip_filters_ = std::move(filters);
    return *this;
  }
  StackBuilder& stack_queue_capacity(std::size_t capacity) {
    stack_queue_capacity_ = capacity;
    return *this;
  }
  StackBuilder& udp_queue_capacity(std::size_t capacity) {
    udp_queue_capacity_ = capacity;
    return *this;
  }
  StackBuilder& tcp_queue_capacity(std::size_t capacity) {
    tcp_queue_capacity_ = capacity;
    return *this;
  }
  StackBuilder& tcp_socket_limit(std::size_t limit) {
    tcp_socket_limit_ = limit;
    return *this;
  }
  // Also lowers or raises the socket limit to the lease's per-lease maximum.
  StackBuilder& tcp_socket_lease(tcp::socket_pool::TcpSocketLease lease);
  StackBuilder& stream_buffer_capacities(std::uint32_t receive, std::uint32_t send) {
    stream_buffers_ = {receive, send};
    return *this;
  }
  StackBuilder& device_mtu(std::size_t mtu) {
    device_mtu_ = mtu;
    return *this;
  }
  StackBuilder& socket_buffer_capacities(std::uint32_t receive, std::uint32_t send) {
    socket_buffers_ = {receive, send};
    return *this;
  }
  // Lets each socket's receive and send buffers grow from their configured sizes up to
  // `receive_limit` and `send_limit` as its peer's rate and its path ask, the sockets adding
  // at most `total` bytes together, both directions alike.
  StackBuilder& buffer_growth(std::uint32_t receive_limit, std::uint32_t send_limit, std::uint64_t total) {
    buffer_growth_ = {receive_limit, send_limit, total};
    return *this;
  }
  // Bounds for orphaned connections shorter than the stack's own, for tests against a real
  // peer that cannot wait minutes.
  StackBuilder& orphan_limits(brastack::time::Duration closed_window, brastack::time::Duration fin_wait_2) {
    orphan_limits_ = {closed_window, fin_wait_2};
    return *this;
  }
  // A bound for a peer that takes nothing shorter than the stack's own, for the same tests.
  StackBuilder& silent_peer_limit(brastack::time::Duration limit) {
    silent_peer_limit_ = limit;
    return *this;
  }
  StackBuilder& enable_udp(bool on) {
    udp_enabled_ = on;
    return *this;
  }
  StackBuilder& enable_tcp(bool on) {
    tcp_enabled_ = on;
    return *this;
  }
  StackBuilder& enable_icmp(bool on) {
    icmp_enabled_ = on;
    return *this;
  }

  std::size_t socket_limit() const noexcept { return tcp_socket_limit_; }

  // The pipe, and the runner, UDP socket and listener of the protocols that are on.
  std::expected<BuiltStack, IoError> build() &&;

 private:
  filter::IpFilters ip_filters_;
  std::size_t stack_queue_capacity_ = 1024;
  std::size_t udp_queue_capacity_ = 512;
  std::size_t tcp_queue_capacity_ = 512;
  std::size_t tcp_socket_limit_ = 512;
  std::optional<tcp::socket_pool::TcpSocketLease> tcp_socket_lease_;
  std::pair<std::uint32_t, std::uint32_t> stream_buffers_{0, 0};
  std::size_t device_mtu_ = 1504;
  std::pair<std::uint32_t, std::uint32_t> socket_buffers_{327660, 327660};
  struct BufferGrowth {
    std::uint32_t receive_limit = 0;
    std::uint32_t send_limit = 0;
    std::uint64_t total = 0;
  } buffer_growth_;
  std::optional<std::pair<brastack::time::Duration, brastack::time::Duration>> orphan_limits_;
  std::optional<brastack::time::Duration> silent_peer_limit_;
  bool udp_enabled_ = false;
  bool tcp_enabled_ = false;
  bool icmp_enabled_ = false;
};

}  // namespace netstack_brastack::stack
