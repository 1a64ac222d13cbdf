/*
 * Queues UDP datagrams between an application and the IP layer. Outgoing data goes from send_slice
 * into tx_buffer_, and dispatch later picks a source address and hands one packet to the emit
 * callback. Incoming packets are matched by accepts, stored by process and taken out by
 * recv_slice. bind must come first, because a zero local port makes send_slice fail.
 */
#include "brastack/socket/udp.hpp"

#include <algorithm>

#include "platform/log.hpp"

namespace brastack::socket::udp {

namespace udp_socket_detail {
constexpr std::string_view LOG_TARGET = "brastack::socket::udp";
constexpr std::uint8_t DEFAULT_HOP_LIMIT = 64;
}  // namespace udp_socket_detail

Socket::Socket(PacketBuffer rx_buffer, PacketBuffer tx_buffer)
    : rx_buffer_(std::move(rx_buffer)), tx_buffer_(std::move(tx_buffer)) {}

std::expected<void, BindError> Socket::bind(wire::ip::ListenEndpoint endpoint) {
  if (endpoint.port == 0) return std::unexpected(BindError{});
  endpoint_ = endpoint;
  return {};
}

std::expected<void, SendError> Socket::send_slice(std::span<const std::uint8_t> data, UdpMetadata meta) {
  // The size limit is tested before queueing, so dispatch never meets a payload too large for a
  // UDP datagram.
  if (endpoint_.port == 0 || meta.endpoint.port == 0 || data.size() > wire::udp::MAX_PAYLOAD) {
    return std::unexpected(SendError{});
  }
  auto space = tx_buffer_.enqueue(data.size(), meta);
  if (!space) return std::unexpected(SendError{});
  // enqueue reserved the space and stored the metadata; the bytes are filled in afterwards.
  std::copy(data.begin(), data.end(), space->begin());
  return {};
}

std::optional<std::pair<std::size_t, UdpMetadata>> Socket::recv_slice(std::span<std::uint8_t> out) {
  auto packet = rx_buffer_.peek();
  if (!packet) return std::nullopt;
  // A datagram longer than the output is cut and its rest is lost with the dequeue: 100 bytes read
  // into 60 return 60.
  const std::size_t size = std::min(out.size(), packet->second.size());
  std::copy_n(packet->second.begin(), size, out.begin());
  // Copied out before dequeue, because packet points into the queue entry being released.
  UdpMetadata meta = *packet->first;
  rx_buffer_.dequeue();
  return std::pair{size, meta};
}

bool Socket::accepts(const Context& cx, const wire::ip::Repr& ip,
                     const wire::udp::Repr& repr) const noexcept {
  if (endpoint_.port != repr.dst_port) return false;
  const wire::ip::Address destination = ip.dst_addr();
  // A socket bound without an address takes any destination on its port; one bound to an address
  // also takes multicast and IPv4 broadcast.
  if (!endpoint_.address || *endpoint_.address == destination) return true;
  if (destination.is_multicast()) return true;
  return destination.is_ipv4() && cx.is_broadcast_v4(destination.ipv4());
}

// Makes no port or address check of its own; accepts holds that test. A full queue drops the new
// packet and counts it, leaving queued ones alone.
void Socket::process(Context& cx, const wire::ip::Repr& ip, const wire::udp::Repr& repr,
                     std::span<const std::uint8_t> payload) {
  const wire::ip::Endpoint remote{ip.src_addr(), repr.src_port};
  const std::string prefix = "udp:" + endpoint_.to_string() + ":" + remote.to_string() + ": ";
  VLOG_TRACE(udp_socket_detail::LOG_TARGET,
             prefix + "receiving " + std::to_string(payload.size()) + " octets");
  auto space = rx_buffer_.enqueue(payload.size(), UdpMetadata{remote, ip.dst_addr()});
  if (!space) {
    VLOG_TRACE(udp_socket_detail::LOG_TARGET, prefix + "buffer full, dropped incoming packet");
    ++cx.drops.udp_queue_full;
    return;
  }
  std::copy(payload.begin(), payload.end(), space->begin());
}

// Handles at most one packet per call. True means one left the queue, whether sent or dropped, and
// false means there was nothing to send.
std::expected<bool, tcp::EmitError> Socket::dispatch(Context& cx, EmitFn emit) {
  auto packet = tx_buffer_.peek();
  if (!packet) return false;
  const UdpMetadata& meta = *packet->first;
  const std::span<const std::uint8_t> payload = packet->second;
  const std::string prefix = "udp:" + endpoint_.to_string() + ":" + meta.endpoint.to_string() + ": ";
  // The source is chosen in order: the address given with the packet, the bound address, then one
  // the context picks for the destination.
  std::optional<wire::ip::Address> source = meta.local_address;
  if (!source) source = endpoint_.address;
  if (!source && !meta.endpoint.address.is_unspecified())
    source = cx.get_source_address(meta.endpoint.address);
  // A packet without a source of the destination's IP version is dropped, since keeping it would
  // block those queued behind it.
  if (!source || source->version() != meta.endpoint.address.version()) {
    VLOG_TRACE(udp_socket_detail::LOG_TARGET, prefix + "cannot find suitable source address, dropping.");
    ++cx.drops.tx_no_source;
    tx_buffer_.dequeue();
    return true;
  }
  VLOG_TRACE(udp_socket_detail::LOG_TARGET, prefix + "sending " + std::to_string(payload.size()) + " octets");
  const auto ip = wire::ip::Repr::make(*source, meta.endpoint.address, wire::ip::PROTOCOL_UDP,
                                       wire::udp::HEADER_LEN + payload.size(),
                                       hop_limit_.value_or(udp_socket_detail::DEFAULT_HOP_LIMIT));
  const wire::udp::Repr repr{endpoint_.port, meta.endpoint.port};
  // On failure the packet stays at the head, so a later dispatch tries it again. Its payload view
  // also needs the entry to live until emit returns.
  if (auto sent = emit(ip, repr, payload); !sent) return std::unexpected(sent.error());
  tx_buffer_.dequeue();
  return true;
}

tcp::PollAt Socket::poll_at() const noexcept {
  return tx_buffer_.is_empty() ? tcp::PollAt{tcp::PollAt::Kind::Ingress, {}}
                               : tcp::PollAt{tcp::PollAt::Kind::Now, {}};
}

}  // namespace brastack::socket::udp
