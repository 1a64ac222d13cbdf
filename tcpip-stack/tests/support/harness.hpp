#pragma once
// A scripted peer for the stack: segments written with the segment emitter go into an
// in-memory device as whole IPv4 packets, the interface polls, and what it sends back is
// parsed again. The clock moves only when a test says so. Beside it, crafted packets and
// the drop counters that moved.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "brastack/drop_stats.hpp"
#include "brastack/iface/interface.hpp"
#include "brastack/iface/socket_set.hpp"
#include "brastack/socket/tcp.hpp"
#include "brastack/wire/icmpv4.hpp"
#include "brastack/wire/icmpv6.hpp"
#include "brastack/wire/ip_repr.hpp"
#include "brastack/wire/tcp.hpp"
#include "brastack/wire/udp.hpp"

namespace brastack_test {

using namespace brastack;
using wire::tcp::SeqNumber;

// Packets in, packets out, with a bounded outbound queue.
class QueueDevice final : public phy::Device {
 public:
  explicit QueueDevice(std::size_t outbound_capacity = 64, std::size_t mtu = 1500)
      : capacity_(outbound_capacity), mtu_(mtu) {}

  phy::DeviceCapabilities capabilities() const override { return {mtu_, std::nullopt, {}}; }
  std::optional<std::vector<std::uint8_t>> receive() override {
    if (inbound.empty() || !has_room()) return std::nullopt;
    ++reserved_;
    auto packet = std::move(inbound.front());
    inbound.pop_front();
    return packet;
  }
  bool reserve_slot() override {
    if (!has_room()) return false;
    ++reserved_;
    return true;
  }
  void send_in_slot(std::size_t length, FunctionRef<void(std::span<std::uint8_t>)> fill) override {
    --reserved_;
    std::vector<std::uint8_t> packet(length, 0);
    fill(packet);
    outbound.push_back(std::move(packet));
  }
  void release_slot() override { --reserved_; }

  std::size_t reserved() const { return reserved_; }
  std::deque<std::vector<std::uint8_t>> inbound;
  std::deque<std::vector<std::uint8_t>> outbound;

 private:
  bool has_room() const { return outbound.size() + reserved_ < capacity_; }
  std::size_t capacity_;
  std::size_t reserved_ = 0;
  std::size_t mtu_;
};

// One IP packet the stack sent, with its parsed TCP segment (payload copied).
struct Sent {
  wire::ip::Repr ip;
  std::optional<wire::tcp::Repr> tcp;
  std::vector<std::uint8_t> payload;
  std::vector<std::uint8_t> bytes;
};

// An IP packet around an upper-layer payload.
inline std::vector<std::uint8_t> ip_packet(const wire::ip::Address& source,
                                           const wire::ip::Address& destination, std::uint8_t protocol,
                                           std::span<const std::uint8_t> payload) {
  const auto ip = wire::ip::Repr::make(source, destination, wire::ip::Protocol(protocol), payload.size(), 64);
  std::vector<std::uint8_t> packet(ip.buffer_len());
  ip.emit(packet, {});
  std::copy(payload.begin(), payload.end(), packet.begin() + static_cast<std::ptrdiff_t>(ip.header_len()));
  return packet;
}

inline std::vector<std::uint8_t> echo_request(const wire::ip::Address& source,
                                              const wire::ip::Address& destination,
                                              std::size_t data_len = 4) {
  const std::vector<std::uint8_t> data(data_len, 0x42);
  if (source.is_ipv4()) {
    const wire::icmpv4::Repr repr = wire::icmpv4::EchoRequest{7, 1, data};
    std::vector<std::uint8_t> message(wire::icmpv4::buffer_len(repr));
    wire::icmpv4::emit(repr, message, {});
    return ip_packet(source, destination, wire::ip::Protocol::ICMP, message);
  }
  const wire::icmpv6::Repr repr = wire::icmpv6::EchoRequest{7, 1, data};
  std::vector<std::uint8_t> message(wire::icmpv6::buffer_len(repr));
  wire::icmpv6::emit(repr, source.ipv6(), destination.ipv6(), message, {});
  return ip_packet(source, destination, wire::ip::Protocol::ICMPV6, message);
}

// An IPv6 packet whose Hop-by-Hop header carries one option of the given type, followed by
// an ICMPv6 echo request.
inline std::vector<std::uint8_t> hop_by_hop(std::uint8_t option_type, const wire::ip::Address& source,
                                            const wire::ip::Address& destination) {
  const auto echo = echo_request(source, destination);
  std::vector<std::uint8_t> payload = {58, 0, option_type, 2, 0, 0, 1, 0};  // option, then PadN
  payload.insert(payload.end(), echo.begin() + 40, echo.end());
  return ip_packet(source, destination, wire::ip::Protocol::HOP_BY_HOP, payload);
}

inline std::vector<std::uint8_t> udp_datagram(const wire::ip::Address& source,
                                              const wire::ip::Address& destination,
                                              std::uint16_t destination_port = 9) {
  const std::uint8_t payload[4] = {1, 2, 3, 4};
  std::vector<std::uint8_t> datagram(12);
  wire::udp::Repr{5353, destination_port}.emit(datagram, source, destination, payload, {});
  return ip_packet(source, destination, wire::ip::Protocol::UDP, datagram);
}

inline std::vector<std::uint8_t> tcp_packet(const wire::ip::Address& source,
                                            const wire::ip::Address& destination,
                                            const wire::tcp::Repr& repr) {
  const auto ip = wire::ip::Repr::make(source, destination, wire::ip::PROTOCOL_TCP, repr.buffer_len(), 64);
  std::vector<std::uint8_t> packet(ip.buffer_len());
  ip.emit(packet, {});
  repr.emit(std::span(packet).subspan(ip.header_len()), source, destination, {});
  return packet;
}

// The drop counters that moved between two readings, as "name +delta" in the order of the
// counters.
inline std::vector<std::string> moved_drop_counters(const DropStats& before, const DropStats& after) {
  std::vector<std::string> moved;
  for (const auto& counter : DROP_COUNTERS) {
    const std::uint64_t delta = after.*counter.count - before.*counter.count;
    if (delta != 0) moved.push_back(std::string(counter.name) + " +" + std::to_string(delta));
  }
  return moved;
}

inline socket::Rand::Seed test_seed() {
  socket::Rand::Seed seed{};
  seed[0] = 7;
  return seed;
}

class Harness {
 public:
  static constexpr std::uint16_t PEER_PORT = 40000;
  static constexpr std::uint16_t LOCAL_PORT = 80;

  explicit Harness(std::size_t outbound_capacity = 64, std::size_t mtu = 1500)
      : device(outbound_capacity, mtu), iface(device.capabilities(), test_seed(), time::Instant{}) {
    iface.update_ip_addrs({wire::ip::Cidr(wire::ip::Ipv4Address::of(0, 0, 0, 1), 0),
                           wire::ip::Cidr(wire::ip::IPV6_LOOPBACK, 0)});
    (void)iface.routes().add_default_ipv4_route(wire::ip::Ipv4Address::of(0, 0, 0, 1));
    (void)iface.routes().add_default_ipv6_route(wire::ip::IPV6_LOOPBACK);
    iface.set_any_ip(true);
  }

  // A socket listening for exactly the peer's endpoint, configured as the stack's runner
  // configures its sockets.
  iface::SocketHandle listen() { return listen(rx_capacity, tx_capacity); }
  iface::SocketHandle listen(std::size_t rx, std::size_t tx) {
    socket::tcp::Socket tcp{socket::tcp::SocketBuffer(rx), socket::tcp::SocketBuffer(tx)};
    tcp.set_nagle_enabled(false);
    tcp.set_keep_alive(time::Duration::from_secs(28));
    tcp.set_timeout(time::Duration::from_secs(7200));
    tcp.set_quick_ack_count(16);
    if (min_peer_mss) tcp.set_min_peer_mss(*min_peer_mss);
    if (!tcp.listen_once(local_endpoint(), peer_endpoint())) std::abort();
    if (with_delivery_group) {
      auto group = iface.inner().groups.insert(tx, now);
      if (!group || !tcp.bind_delivery_group(*group)) std::abort();
      delivery_group = *group;
    }
    handle = sockets.add(std::move(tcp));
    return handle;
  }
  // The delivery group of a socket made with `with_delivery_group`.
  socket::tcp::delivery::Group& group() { return *iface.inner().groups.get(delivery_group); }

  wire::ip::Endpoint local_endpoint() const { return {local_address, LOCAL_PORT}; }
  wire::ip::Endpoint peer_endpoint() const { return {peer_address, PEER_PORT}; }
  socket::tcp::Socket& tcp() { return sockets.get<socket::tcp::Socket>(handle); }

  // A segment from the peer to the socket.
  wire::tcp::Repr segment(SeqNumber seq, std::optional<SeqNumber> ack = std::nullopt,
                          wire::tcp::Control control = wire::tcp::Control::None) const {
    wire::tcp::Repr repr;
    repr.src_port = PEER_PORT;
    repr.dst_port = LOCAL_PORT;
    repr.seq_number = seq;
    repr.ack_number = ack;
    repr.control = control;
    repr.window_len = peer_window;
    return repr;
  }

  void inject(const wire::tcp::Repr& repr) { inject_from(peer_address, local_address, repr); }
  void inject_from(const wire::ip::Address& source, const wire::ip::Address& destination,
                   const wire::tcp::Repr& repr) {
    device.inbound.push_back(tcp_packet(source, destination, repr));
  }
  void inject_bytes(std::vector<std::uint8_t> packet) { device.inbound.push_back(std::move(packet)); }

  // Delivers the injected packets and lets the sockets emit; what left the device.
  std::vector<Sent> poll() {
    iface.poll(now, device, sockets);
    return take_sent();
  }
  std::vector<Sent> send(const wire::tcp::Repr& repr) {
    inject(repr);
    return poll();
  }
  void advance(time::Duration step) { now = now + step; }

  std::vector<Sent> take_sent() {
    std::vector<Sent> out;
    for (auto& bytes : device.outbound) out.push_back(parse(std::move(bytes)));
    device.outbound.clear();
    return out;
  }

  // The handshake with the given SYN options; the socket's SYN|ACK.
  // `rtt`: how long the peer's ACK of the SYN|ACK takes.
  Sent handshake(bool sack = true, std::optional<std::uint8_t> window_scale = 7, std::uint16_t mss = 1460,
                 time::Duration rtt = {}) {
    listen();
    auto syn = segment(peer_isn, std::nullopt, wire::tcp::Control::Syn);
    syn.max_seg_size = mss;
    syn.window_scale = window_scale;
    syn.sack_permitted = sack;
    auto sent = send(syn);
    if (sent.size() != 1 || !sent[0].tcp) std::abort();
    local_isn = sent[0].tcp->seq_number;
    advance(rtt);
    send(segment(peer_isn + 1, local_isn + 1));
    return sent[0];
  }

  // Queues bytes in the socket's send buffer.
  std::size_t write(std::size_t count, std::uint8_t fill = 'x') {
    const auto sent = tcp().send([&](std::span<std::uint8_t> space) {
      const std::size_t n = std::min(count, space.size());
      std::fill_n(space.begin(), n, fill);
      return n;
    });
    return sent ? *sent : 0;
  }

  std::string read_all() {
    std::string text;
    for (;;) {
      auto got = tcp().recv([&](std::span<const std::uint8_t> bytes) {
        text.append(bytes.begin(), bytes.end());
        return bytes.size();
      });
      if (!got || *got == 0) return text;
    }
  }

  static Sent parse(std::vector<std::uint8_t> bytes) {
    Sent sent{wire::ipv4::Repr{}, std::nullopt, {}, std::move(bytes)};
    std::span<const std::uint8_t> payload;
    if ((sent.bytes[0] >> 4) == 4) {
      auto packet = wire::ipv4::Packet::new_checked(sent.bytes);
      if (!packet) std::abort();
      auto repr = wire::ipv4::Repr::parse(*packet, {});
      if (!repr) std::abort();
      sent.ip = *repr;
      payload = packet->payload();
    } else {
      auto packet = wire::ipv6::Packet::new_checked(sent.bytes);
      if (!packet) std::abort();
      sent.ip = *wire::ipv6::Repr::parse(*packet);
      payload = packet->payload();
    }
    if (sent.ip.next_header() == wire::ip::PROTOCOL_TCP) {
      auto repr = wire::tcp::Repr::parse(payload, sent.ip.src_addr(), sent.ip.dst_addr(), {});
      if (!repr) std::abort();
      sent.payload.assign(repr->payload.begin(), repr->payload.end());
      repr->payload = {};
      sent.tcp = *repr;
    }
    return sent;
  }

  QueueDevice device;
  iface::Interface iface;
  iface::SocketSet sockets;
  iface::SocketHandle handle;
  time::Instant now = time::Instant::from_secs(1);
  wire::ip::Address peer_address = wire::ip::Ipv4Address::of(10, 77, 0, 2);
  wire::ip::Address local_address = wire::ip::Ipv4Address::of(192, 168, 1, 10);
  SeqNumber peer_isn{1000};
  // The window the peer's segments offer.
  std::uint16_t peer_window = 65535;
  SeqNumber local_isn;
  // The buffers of the socket listen() makes.
  std::size_t rx_capacity = 65536;
  std::size_t tx_capacity = 65536;
  // A floor for the peer's MSS below the socket's own, for segments a smaller MSS shapes.
  std::optional<std::size_t> min_peer_mss;
  // Whether listen() binds the socket to a delivery group of its own, as the stack's
  // service does.
  bool with_delivery_group = false;
  socket::tcp::delivery::GroupHandle delivery_group;
};

}  // namespace brastack_test
