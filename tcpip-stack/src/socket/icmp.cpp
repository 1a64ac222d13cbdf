/*
 * Moves whole ICMP messages between an application and the IP layer through two packet queues, one
 * for each direction. accepts matches an incoming message against the bound endpoint, which is
 * either an echo identifier or a local UDP port. process_v4 and process_v6 make no such check and
 * store what they are given, so accepts has to be asked first; recv_slice then takes the stored
 * messages out. send_slice queues raw message bytes with a destination, and dispatch later parses
 * the oldest entry, picks a source address and hop limit, and hands it to the emit callback.
 */
#include "brastack/socket/icmp.hpp"

#include <algorithm>

#include "brastack/wire/udp.hpp"
#include "platform/log.hpp"

namespace brastack::socket::icmp {

namespace icmp_socket_detail {

constexpr std::string_view LOG_TARGET = "brastack::socket::icmp";
// Applies when hop_limit_ is unset.
constexpr std::uint8_t DEFAULT_HOP_LIMIT = 64;

// The echo identifier of an echo message.
template <class Request, class Reply, class Repr>
std::optional<std::uint16_t> echo_ident(const Repr& repr) {
  if (const auto* request = std::get_if<Request>(&repr)) return request->ident;
  if (const auto* reply = std::get_if<Reply>(&repr)) return reply->ident;
  return std::nullopt;
}

// The quoted datagram's UDP source port, when the quote parses as UDP.
std::optional<std::uint16_t> quoted_udp_source(const Context& cx, const wire::ip::Address& source,
                                               const wire::ip::Address& destination,
                                               std::span<const std::uint8_t> data) {
  // An ICMP error quotes the datagram that caused it, so the source port in the quote is the port
  // the local sender used.
  auto parsed = wire::udp::Repr::parse(data, source, destination, cx.caps.checksum);
  if (!parsed) return std::nullopt;
  return parsed->first.src_port;
}

}  // namespace icmp_socket_detail

Socket::Socket(PacketBuffer rx_buffer, PacketBuffer tx_buffer)
    : rx_buffer_(std::move(rx_buffer)), tx_buffer_(std::move(tx_buffer)) {}

// Fails without queuing anything when tx_buffer_ has no room. The bytes are copied as they are;
// whether they form an ICMP message is found out only in dispatch, which drops a malformed one.
std::expected<void, SendError> Socket::send_slice(std::span<const std::uint8_t> message,
                                                  const wire::ip::Address& to) {
  auto space = tx_buffer_.enqueue(message.size(), to);
  if (!space) return std::unexpected(SendError{});
  std::copy(message.begin(), message.end(), space->begin());
  return {};
}

// Takes the oldest received message. One longer than out is cut to fit and the rest goes with the
// dequeue: a 100-byte message read into 64 bytes returns 64.
std::optional<std::pair<std::size_t, wire::ip::Address>> Socket::recv_slice(std::span<std::uint8_t> out) {
  auto packet = rx_buffer_.peek();
  if (!packet) return std::nullopt;
  const std::size_t size = std::min(out.size(), packet->second.size());
  std::copy_n(packet->second.begin(), size, out.begin());
  // Copied before the dequeue, because packet refers to the queue's own entry.
  const wire::ip::Address from = *packet->first;
  rx_buffer_.dequeue();
  return std::pair{size, from};
}

bool Socket::accepts(const Context& cx, const wire::ip::Repr& ip, const IcmpRepr& repr) const noexcept {
  using namespace wire;
  if (const auto* ident = std::get_if<Ident>(&endpoint_)) {
    if (const auto* v4 = std::get_if<icmpv4::Repr>(&repr)) {
      // A message that is not an echo gives nullopt, which never equals an identifier, so it is
      // refused.
      return icmp_socket_detail::echo_ident<icmpv4::EchoRequest, icmpv4::EchoReply>(*v4) == ident->value;
    }
    return icmp_socket_detail::echo_ident<icmpv6::EchoRequest, icmpv6::EchoReply>(
               std::get<icmpv6::Repr>(repr)) == ident->value;
  }
  const auto* udp = std::get_if<ip::ListenEndpoint>(&endpoint_);
  if (udp == nullptr) return false;
  // An endpoint without an address matches on the port alone.
  if (udp->address && (*udp->address != ip.dst_addr())) return false;
  if (const auto* v4 = std::get_if<icmpv4::Repr>(&repr)) {
    std::optional<std::uint16_t> port;
    if (const auto* unreachable = std::get_if<icmpv4::DstUnreachable>(v4)) {
      port = icmp_socket_detail::quoted_udp_source(cx, unreachable->header.src_addr,
                                                   unreachable->header.dst_addr, unreachable->data);
    } else if (const auto* exceeded = std::get_if<icmpv4::TimeExceeded>(v4)) {
      port = icmp_socket_detail::quoted_udp_source(cx, exceeded->header.src_addr, exceeded->header.dst_addr,
                                                   exceeded->data);
    }
    // port stays empty for other message kinds and for a quote that does not parse as UDP, which
    // leaves nothing to match the bound port.
    return port == udp->port;
  }
  const auto& v6 = std::get<icmpv6::Repr>(repr);
  std::optional<std::uint16_t> port;
  if (const auto* unreachable = std::get_if<icmpv6::DstUnreachable>(&v6)) {
    port = icmp_socket_detail::quoted_udp_source(cx, unreachable->header.src_addr,
                                                 unreachable->header.dst_addr, unreachable->data);
  } else if (const auto* exceeded = std::get_if<icmpv6::TimeExceeded>(&v6)) {
    port = icmp_socket_detail::quoted_udp_source(cx, exceeded->header.src_addr, exceeded->header.dst_addr,
                                                 exceeded->data);
  }
  return port == udp->port;
}

// fill runs at once, and only when the queue had room. A full queue loses the new message, not the
// older ones, and counts the loss.
void Socket::store(Context& cx, std::size_t length, const wire::ip::Address& from,
                   FunctionRef<void(std::span<std::uint8_t>)> fill) {
  VLOG_TRACE(icmp_socket_detail::LOG_TARGET, "icmp: receiving " + std::to_string(length) + " octets");
  auto space = rx_buffer_.enqueue(length, from);
  if (!space) {
    VLOG_TRACE(icmp_socket_detail::LOG_TARGET, "icmp: buffer full, dropped incoming packet");
    ++cx.drops.icmp_queue_full;
    return;
  }
  fill(*space);
}

// Stores the message without its IP header by emitting the parsed form into the queue; of the
// header only the source address is kept.
void Socket::process_v4(Context& cx, const wire::ip::Repr& ip, const wire::icmpv4::Repr& repr) {
  store(cx, wire::icmpv4::buffer_len(repr), ip.src_addr(),
        [&](std::span<std::uint8_t> space) { wire::icmpv4::emit(repr, space, cx.caps.checksum); });
}

void Socket::process_v6(Context& cx, const wire::ip::Repr& ip, const wire::icmpv6::Repr& repr) {
  store(cx, wire::icmpv6::buffer_len(repr), ip.src_addr(), [&](std::span<std::uint8_t> space) {
    // The ICMPv6 checksum covers the IP addresses, so emit needs both here.
    wire::icmpv6::emit(repr, ip.src_addr().ipv6(), ip.dst_addr().ipv6(), space, cx.caps.checksum);
  });
}

// Handles at most one queued message. False means the queue was empty, true that a message left
// it, whether sent or dropped, and an error that emit refused it.
std::expected<bool, tcp::EmitError> Socket::dispatch(Context& cx, EmitFn emit) {
  using namespace wire;
  auto packet = tx_buffer_.peek();
  if (!packet) return false;
  const ip::Address to = *packet->first;
  const std::span<const std::uint8_t> message = packet->second;
  const std::string prefix = "icmp:" + to.to_string() + ": ";
  VLOG_TRACE(icmp_socket_detail::LOG_TARGET,
             prefix + "sending " + std::to_string(message.size()) + " octets");
  const std::uint8_t hop_limit = hop_limit_.value_or(icmp_socket_detail::DEFAULT_HOP_LIMIT);
  std::optional<std::expected<void, tcp::EmitError>> sent;
  if (to.is_ipv4()) {
    const auto source = cx.first_ipv4_address();
    if (!source) {
      VLOG_TRACE(icmp_socket_detail::LOG_TARGET, prefix + "not find suitable source address, dropping");
      ++cx.drops.tx_no_source;
      tx_buffer_.dequeue();
      return true;
    }
    // Checksums are ignored, so the application need not have filled in a correct one.
    auto repr = icmpv4::parse(message, ChecksumCapabilities::ignored());
    if (!repr) {
      VLOG_TRACE(icmp_socket_detail::LOG_TARGET, prefix + "malformed packet in queue, dropping");
      ++cx.drops.tx_malformed;
      tx_buffer_.dequeue();
      return true;
    }
    const auto header = ip::Repr::make(*source, to, ip::PROTOCOL_ICMP, icmpv4::buffer_len(*repr), hop_limit);
    sent = emit(header, IcmpRepr(*repr));
  } else {
    // Chosen before the parse, which takes both addresses. Unlike the IPv4 lookup there is no
    // empty result to handle.
    const ip::Ipv6Address source = cx.get_source_address_ipv6(to.ipv6());
    auto repr = icmpv6::parse(source, to.ipv6(), message, ChecksumCapabilities::ignored());
    if (!repr) {
      VLOG_TRACE(icmp_socket_detail::LOG_TARGET, prefix + "malformed packet in queue, dropping");
      ++cx.drops.tx_malformed;
      tx_buffer_.dequeue();
      return true;
    }
    const auto header = ip::Repr::make(source, to, ip::PROTOCOL_ICMPV6, icmpv6::buffer_len(*repr), hop_limit);
    sent = emit(header, IcmpRepr(*repr));
  }
  // A refused message stays at the head of the queue, so the next dispatch tries it again.
  if (!*sent) return std::unexpected(sent->error());
  tx_buffer_.dequeue();
  return true;
}

tcp::PollAt Socket::poll_at() const noexcept {
  // The socket has no timer of its own: queued messages are due at once, and otherwise only
  // incoming traffic concerns it.
  return tx_buffer_.is_empty() ? tcp::PollAt{tcp::PollAt::Kind::Ingress, {}}
                               : tcp::PollAt{tcp::PollAt::Kind::Now, {}};
}

}  // namespace brastack::socket::icmp
