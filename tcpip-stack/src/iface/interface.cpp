/*
 * Moves IP packets between a device and a set of sockets. Interface::poll sets the clock, drains
 * the device through process_ip, sends each reply at once, and then lets socket_egress collect
 * what the sockets have to send. Ingress narrows from IP version to protocol to socket; a refused
 * packet is counted in drops and may be answered with an ICMP error or a TCP reset. Replies carry
 * views into the received bytes, so they must be dispatched before the next packet is received.
 * poll_at and poll_delay tell the caller when the next poll is due.
 */
#include "brastack/iface/interface.hpp"

#include <algorithm>

#include "brastack/usage.hpp"
#include "brastack/wire/ipv6.hpp"
#include "platform/log.hpp"

namespace brastack::iface {

namespace interface_detail {

constexpr std::string_view LOG = "brastack::iface::interface";
constexpr std::string_view LOG_V4 = "brastack::iface::interface::ipv4";
constexpr std::string_view LOG_V6 = "brastack::iface::interface::ipv6";
constexpr std::string_view LOG_TCP = "brastack::iface::interface::tcp";
constexpr std::string_view LOG_UDP = "brastack::iface::interface::udp";
constexpr std::uint8_t REPLY_HOP_LIMIT = 64;
// An ICMPv4 error stays within 576 bytes (RFC 1812 section 4.3.2.3).
constexpr std::size_t MAX_ICMPV4_QUOTE = 576 - 2 * 20 - 8;
// An ICMPv6 error stays within the minimum MTU of 1280 bytes (RFC 4443 section 2.4).
constexpr std::size_t MAX_ICMPV6_QUOTE = 1280 - 2 * 40 - 8;
constexpr std::uint32_t EXTENSION_POINTER = 40;

// Cuts the quoted bytes to the limit without copying: for ICMPv4, where the limit is 576 - 40 - 8
// = 528, a payload of 1000 bytes gives 528 and one of 100 stays whole. The result points into the
// received packet and lives no longer than it.
std::span<const std::uint8_t> quote(std::span<const std::uint8_t> payload, std::size_t limit) {
  return payload.first(std::min(payload.size(), limit));
}

// Writes what follows the IP header, chosen by the alternative the packet holds. The buffer must
// start right after that header. The addresses are passed on because the ICMPv6, UDP and TCP
// checksums cover a pseudo-header; ICMPv4 has none.
void emit_payload(const Packet& packet, std::span<std::uint8_t> buffer,
                  const wire::ChecksumCapabilities& checksums) {
  const wire::ip::Address source = packet.ip.src_addr();
  const wire::ip::Address destination = packet.ip.dst_addr();
  if (const auto* icmp = std::get_if<wire::icmpv4::Repr>(&packet.payload)) {
    wire::icmpv4::emit(*icmp, buffer, checksums);
  } else if (const auto* icmp6 = std::get_if<wire::icmpv6::Repr>(&packet.payload)) {
    if (!packet.ip.is_ipv4()) {
      wire::icmpv6::emit(*icmp6, source.ipv6(), destination.ipv6(), buffer, checksums);
    } else {
      // There are no IPv6 addresses to build the pseudo-header from, so this pairing ends the
      // process.
      usage_error("an ICMPv6 message under an IPv4 header");
    }
  } else if (const auto* udp = std::get_if<UdpPayload>(&packet.payload)) {
    udp->repr.emit(buffer, source, destination, udp->payload, checksums);
  } else {
    std::get<wire::tcp::Repr>(packet.payload).emit(buffer, source, destination, checksums);
  }
}

}  // namespace interface_detail

Interface::Interface(DeviceCapabilities caps, const socket::Rand::Seed& seed, time::Instant now)
    : inner_(caps, seed) {
  // Gives the clock a value before the first poll, since route lookups and sockets read it from
  // the shared inner state.
  inner_.now = now;
}

// --- ingress ---

std::optional<Packet> InterfaceInner::process_ip(SocketSet& sockets, std::span<const std::uint8_t> bytes) {
  // bytes[0] below needs at least one byte. poll filters empty packets itself, so this covers a
  // direct call.
  if (bytes.empty()) {
    ++drops.ip_malformed;
    return std::nullopt;
  }
  // The version is the high four bits of the first byte: 0x45 gives 4 and 0x60 gives 6.
  switch (bytes[0] >> 4) {
    case 4: return process_ipv4(sockets, bytes);
    case 6: return process_ipv6(sockets, bytes);
    default: ++drops.ip_malformed; return std::nullopt;
  }
}

bool InterfaceInner::accepts_ipv4_destination(const wire::ip::Ipv4Address& destination) {
  using namespace interface_detail;
  if (has_ip_addr(destination) || destination.is_broadcast() ||
      destination == wire::ip::IPV4_MULTICAST_ALL_SYSTEMS || is_broadcast_v4(destination)) {
    return true;
  }
  if (!any_ip) {
    VLOG_TRACE(LOG_V4, "Rejecting IPv4 packet; any_ip=false");
    return false;
  }
  if (!destination.is_unicast()) {
    VLOG_TRACE(LOG_V4, "Rejecting IPv4 packet; " + destination.to_string() + " is not a unicast address");
    return false;
  }
  const auto router = routes.lookup(destination, now);
  // A route through some other router means the address is reached elsewhere, so the packet is not
  // for this host.
  if (!router || !has_ip_addr(*router)) {
    VLOG_TRACE(LOG_V4, "Rejecting IPv4 packet; no matching routes");
    return false;
  }
  return true;
}

// Follows the IPv4 rule without broadcasts. ff02::1 and ::1 are accepted even when not assigned to
// the interface; other multicast groups fail the unicast test unless has_ip_addr knows them.
bool InterfaceInner::accepts_ipv6_destination(const wire::ip::Ipv6Address& destination) {
  using namespace interface_detail;
  if (has_ip_addr(destination) || destination == wire::ip::IPV6_LINK_LOCAL_ALL_NODES ||
      destination.is_loopback()) {
    return true;
  }
  if (!any_ip) {
    VLOG_TRACE(LOG_V6, "Rejecting IPv6 packet; any_ip=false");
    return false;
  }
  if (!destination.is_unicast()) {
    VLOG_TRACE(LOG_V6, "Rejecting IPv6 packet; " + destination.to_string() + " is not a unicast address");
    return false;
  }
  const auto router = routes.lookup(destination, now);
  if (!router || !has_ip_addr(*router)) {
    VLOG_TRACE(LOG_V6, "Rejecting IPv6 packet; no matching routes");
    return false;
  }
  return true;
}

// Checks run from cheap to specific: lengths, header, source, destination, then protocol. A packet
// refused here adds to exactly one drop counter, and only an unknown protocol can draw an answer.
std::optional<Packet> InterfaceInner::process_ipv4(SocketSet& sockets, std::span<const std::uint8_t> bytes) {
  using namespace interface_detail;
  auto packet = wire::ipv4::Packet::new_checked(bytes);
  if (!packet) {
    VLOG_TRACE(LOG, "iface: malformed Ipv4Packet::new_checked(ip_payload)");
    ++drops.ip_malformed;
    return std::nullopt;
  }
  auto repr = wire::ipv4::Repr::parse(*packet, caps.checksum);
  if (!repr) {
    VLOG_TRACE(LOG_V4, "iface: malformed Ipv4Repr::parse(ipv4_packet, &self.caps.checksum)");
    // Here and below, a header that parses with its checksum unchecked failed on the checksum.
    if (wire::ipv4::Repr::parse(*packet, wire::ChecksumCapabilities::ignored())) {
      ++drops.ip_checksum;
    } else if (packet->more_fragments() || packet->fragment_offset() != 0) {
      // Repr::parse refuses fragments even with checksums ignored, so they reach this branch. A
      // fragment with a bad checksum is therefore counted as a fragment, not as a checksum
      // failure.
      ++drops.ip_fragment;
    } else {
      ++drops.ip_malformed;
    }
    return std::nullopt;
  }
  if (repr->src_addr.is_multicast() || is_broadcast_v4(repr->src_addr)) {
    VLOG_DEBUG(LOG_V4, "non-unicast or unspecified source address");
    ++drops.ip_bad_source;
    return std::nullopt;
  }
  if (!accepts_ipv4_destination(repr->dst_addr)) {
    ++drops.ip_filtered;
    return std::nullopt;
  }
  const wire::ip::Repr ip = *repr;
  // Ends at the header's total length, so padding behind the datagram does not reach the transport
  // parsers.
  const std::span<const std::uint8_t> payload = packet->payload();
  switch (repr->next_header.number()) {
    case wire::ip::Protocol::ICMP: return process_icmpv4(sockets, ip, payload);
    case wire::ip::Protocol::UDP: return process_udp(sockets, ip, payload);
    case wire::ip::Protocol::TCP: return process_tcp(sockets, ip, payload);
    default:
      ++drops.ip_unknown_protocol;
      // The quoted header is passed on unchanged; only the quoted data is cut to the limit.
      return icmpv4_reply(*repr, wire::icmpv4::DstUnreachable{wire::icmpv4::UNREACHABLE_PROTOCOL, *repr,
                                                              quote(payload, MAX_ICMPV4_QUOTE)});
  }
}

// Works like process_ipv4, with no header checksum to tell apart and an optional Hop-by-Hop header
// to unwrap. Only a Hop-by-Hop header in first place is unwrapped; other extension headers, such
// as routing or fragment, end in the unknown-protocol branch.
std::optional<Packet> InterfaceInner::process_ipv6(SocketSet& sockets, std::span<const std::uint8_t> bytes) {
  using namespace interface_detail;
  auto packet = wire::ipv6::Packet::new_checked(bytes);
  if (!packet) {
    VLOG_TRACE(LOG, "iface: malformed Ipv6Packet::new_checked(ip_payload)");
    ++drops.ip_malformed;
    return std::nullopt;
  }
  auto repr = wire::ipv6::Repr::parse(*packet);
  if (!repr) {
    VLOG_TRACE(LOG_V6, "iface: malformed Ipv6Repr::parse(ipv6_packet)");
    ++drops.ip_malformed;
    return std::nullopt;
  }
  // icmpv6_reply relies on this check: it addresses its answer to the source without testing it
  // again.
  if (repr->src_addr.is_multicast() || repr->src_addr.is_unspecified()) {
    VLOG_DEBUG(LOG_V6, "non-unicast source address");
    ++drops.ip_bad_source;
    return std::nullopt;
  }
  std::span<const std::uint8_t> payload = packet->payload();
  wire::ip::Protocol next_header = repr->next_header;

  // One Hop-by-Hop header, before the destination check (RFC 8200 section 4.3).
  if (next_header.number() == wire::ip::Protocol::HOP_BY_HOP) {
    auto extension = wire::ipv6ext_header::Repr::parse(payload);
    if (!extension) {
      VLOG_TRACE(LOG_V6, "iface: malformed Ipv6ExtHeader::new_checked(ip_payload)");
      ++drops.ip_malformed;
      return std::nullopt;
    }
    auto options = wire::ipv6hbh::Repr::parse(extension->data);
    if (!options) {
      VLOG_TRACE(LOG_V6, "iface: malformed Ipv6HopByHopRepr::parse(&hbh_hdr)");
      ++drops.ip_malformed;
      return std::nullopt;
    }
    for (std::size_t i = 0; i < options->count; ++i) {
      const auto* unknown = std::get_if<wire::ipv6option::Unknown>(&options->options[i]);
      // Padding and Router Alert are understood and need no action.
      if (unknown == nullptr) continue;
      // 0x63 >> 6 is 1, so the general rule below would also discard it without an answer.
      if (unknown->type.raw() == wire::ipv6option::Type::RPL) {
        ++drops.ipv6_option;
        return std::nullopt;
      }
      // The two high-order bits say what to do with an unrecognised option (RFC 8200 section 4.2).
      const std::uint8_t action = unknown->type.raw() >> 6;
      // 0 skips the option, 1 drops the packet silently, 2 drops it and reports, and 3 reports
      // unless the destination is multicast. Type 0x1e gives 0 and type 0xc2 gives 3.
      if (action == 0) continue;
      ++drops.ipv6_option;
      if (action == 1 || (action == 3 && repr->dst_addr.is_multicast())) return std::nullopt;
      return icmpv6_reply(
          *repr, wire::icmpv6::ParamProblem{wire::icmpv6::PARAM_UNRECOGNIZED_OPTION, EXTENSION_POINTER, *repr,
                                            quote(payload, MAX_ICMPV6_QUOTE)});
    }
    next_header = extension->next_header;
    // A length field of 0 skips 8 bytes and 1 skips 16. subspan needs that many bytes to be
    // present, which rests on the extension header's parse above.
    payload = payload.subspan(extension->header_len());
  }

  if (!accepts_ipv6_destination(repr->dst_addr)) {
    ++drops.ip_filtered;
    return std::nullopt;
  }
  // The transport handlers see a header as if the extension had not been there: a payload length
  // of 48 with an 8-byte extension before UDP becomes 40 with next header 17. The untouched *repr
  // stays for the error below.
  wire::ipv6::Repr inner_repr = *repr;
  inner_repr.next_header = next_header;
  inner_repr.payload_len = payload.size();
  const wire::ip::Repr ip = inner_repr;
  switch (next_header.number()) {
    case wire::ip::Protocol::ICMPV6: return process_icmpv6(sockets, ip, payload);
    case wire::ip::Protocol::UDP: return process_udp(sockets, ip, payload);
    case wire::ip::Protocol::TCP: return process_tcp(sockets, ip, payload);
    default:
      ++drops.ip_unknown_protocol;
      // Quotes from packet->payload(), not from the advanced payload, so that the data matches the
      // original header and includes the extension.
      return icmpv6_reply(
          *repr, wire::icmpv6::ParamProblem{wire::icmpv6::PARAM_UNRECOGNIZED_NEXT_HEADER, EXTENSION_POINTER,
                                            *repr, quote(packet->payload(), MAX_ICMPV6_QUOTE)});
  }
}

// Offers the message to the ICMP sockets and answers echo requests itself. The answer does not
// depend on whether a socket took the message.
std::optional<Packet> InterfaceInner::process_icmpv4(SocketSet& sockets, const wire::ip::Repr& ip,
                                                     std::span<const std::uint8_t> payload) {
  using namespace interface_detail;
  if (payload.size() < 8) {
    VLOG_TRACE(LOG_V4, "iface: malformed Icmpv4Packet::new_checked(ip_payload)");
    ++drops.icmp_malformed;
    return std::nullopt;
  }
  auto repr = wire::icmpv4::parse(payload, caps.checksum);
  if (!repr) {
    VLOG_TRACE(LOG_V4, "iface: malformed Icmpv4Repr::parse(&icmp_packet, &self.caps.checksum)");
    // The second parse only picks the counter: success with checksums ignored means that the
    // checksum was the fault.
    ++(wire::icmpv4::parse(payload, wire::ChecksumCapabilities::ignored()) ? drops.icmp_checksum
                                                                           : drops.icmp_malformed);
    return std::nullopt;
  }
  // accepts takes one type for both families, so the message is wrapped in the common variant.
  const socket::icmp::IcmpRepr any = *repr;
  // Every accepting socket gets the message, unlike TCP and UDP, where the first one takes it.
  sockets.for_each([&](SocketStorage& storage) {
    auto* icmp = std::get_if<socket::icmp::Socket>(&storage.socket);
    if (icmp != nullptr && icmp->accepts(*this, ip, any)) icmp->process_v4(*this, ip, *repr);
  });
  if (const auto* request = std::get_if<wire::icmpv4::EchoRequest>(&*repr)) {
    // The echoed data is still a view into the request; poll sends the reply while that packet is
    // alive.
    return icmpv4_reply(ip.ipv4(), wire::icmpv4::EchoReply{request->ident, request->seq_no, request->data});
  }
  return std::nullopt;
}

// The header must be IPv6, because its addresses enter the checksum and ipv6() on an IPv4 header
// ends the process. Delivery and echo handling follow process_icmpv4.
std::optional<Packet> InterfaceInner::process_icmpv6(SocketSet& sockets, const wire::ip::Repr& ip,
                                                     std::span<const std::uint8_t> payload) {
  using namespace interface_detail;
  if (!wire::icmpv6::check_packet(payload)) {
    VLOG_TRACE(LOG_V6, "iface: malformed Icmpv6Packet::new_checked(ip_payload)");
    ++drops.icmp_malformed;
    return std::nullopt;
  }
  auto repr = wire::icmpv6::parse(ip.ipv6().src_addr, ip.ipv6().dst_addr, payload, caps.checksum);
  if (!repr) {
    VLOG_TRACE(LOG_V6,
               "iface: malformed Icmpv6Repr::parse(&icmp_packet, &ip_repr.src_addr(), &ip_repr.dst_addr(), "
               "&self.caps.checksum)");
    ++(wire::icmpv6::parse(ip.ipv6().src_addr, ip.ipv6().dst_addr, payload,
                           wire::ChecksumCapabilities::ignored())
           ? drops.icmp_checksum
           : drops.icmp_malformed);
    return std::nullopt;
  }
  const socket::icmp::IcmpRepr any = *repr;
  sockets.for_each([&](SocketStorage& storage) {
    auto* icmp = std::get_if<socket::icmp::Socket>(&storage.socket);
    if (icmp != nullptr && icmp->accepts(*this, ip, any)) icmp->process_v6(*this, ip, *repr);
  });
  if (const auto* request = std::get_if<wire::icmpv6::EchoRequest>(&*repr)) {
    return icmpv6_reply(ip.ipv6(), wire::icmpv6::EchoReply{request->ident, request->seq_no, request->data});
  }
  return std::nullopt;
}

// Gives the segment to the first socket that accepts it and returns that socket's answer, if it
// has one. A segment nobody accepts is counted and usually answered with a reset.
std::optional<Packet> InterfaceInner::process_tcp(SocketSet& sockets, const wire::ip::Repr& ip,
                                                  std::span<const std::uint8_t> payload) {
  using namespace interface_detail;
  if (!wire::tcp::check_len(payload)) {
    VLOG_TRACE(LOG_TCP, "iface: malformed TcpPacket::new_checked(ip_payload)");
    ++drops.tcp_malformed;
    return std::nullopt;
  }
  auto repr = wire::tcp::Repr::parse(payload, ip.src_addr(), ip.dst_addr(), caps.checksum);
  if (!repr) {
    VLOG_TRACE(LOG_TCP,
               "iface: malformed TcpRepr::parse(&tcp_packet, &src_addr, &dst_addr, &self.caps.checksum)");
    ++(wire::tcp::Repr::parse(payload, ip.src_addr(), ip.dst_addr(), wire::ChecksumCapabilities::ignored())
           ? drops.tcp_checksum
           : drops.tcp_malformed);
    return std::nullopt;
  }
  std::optional<Packet> reply;
  bool taken = false;
  sockets.for_each([&](SocketStorage& storage) {
    // for_each is not stopped early, so the flag turns the remaining visits into no-ops.
    if (taken) return;
    auto* tcp = std::get_if<socket::tcp::Socket>(&storage.socket);
    if (tcp == nullptr || !tcp->accepts(*this, ip, *repr)) return;
    taken = true;
    // The segment may change the socket's timers, so the remembered time is stale; poll_at
    // computes it again when needed.
    storage.meta.forget_poll_at();
    if (auto segment = tcp->process(*this, ip, *repr)) reply = Packet{segment->ip, segment->tcp};
  });
  // An accepted segment may need no answer. Returning here even with an empty reply keeps it from
  // drawing a reset.
  if (taken) return reply;
  ++drops.tcp_no_socket;
  // A reset is not answered with a reset, or two hosts could exchange them without end. An
  // unspecified address cannot serve as an end of the reply.
  if (repr->control == wire::tcp::Control::Rst || ip.src_addr().is_unspecified() ||
      ip.dst_addr().is_unspecified()) {
    return std::nullopt;
  }
  const auto reset = socket::tcp::Socket::rst_reply(ip, *repr);
  return Packet{reset.ip, reset.tcp};
}

// Delivers the datagram to the first accepting socket, which produces no immediate reply; what the
// socket sends leaves through egress_one. If none accepts, the sender is told that the port is
// unreachable, as far as the reply functions allow.
std::optional<Packet> InterfaceInner::process_udp(SocketSet& sockets, const wire::ip::Repr& ip,
                                                  std::span<const std::uint8_t> payload) {
  using namespace interface_detail;
  if (!wire::udp::check_len(payload)) {
    VLOG_TRACE(LOG_UDP, "iface: malformed UdpPacket::new_checked(ip_payload)");
    ++drops.udp_malformed;
    return std::nullopt;
  }
  auto parsed = wire::udp::Repr::parse(payload, ip.src_addr(), ip.dst_addr(), caps.checksum);
  if (!parsed) {
    VLOG_TRACE(LOG_UDP,
               "iface: malformed UdpRepr::parse(&udp_packet, &src_addr, &dst_addr, &self.caps.checksum)");
    ++(wire::udp::Repr::parse(payload, ip.src_addr(), ip.dst_addr(), wire::ChecksumCapabilities::ignored())
           ? drops.udp_checksum
           : drops.udp_malformed);
    return std::nullopt;
  }
  bool taken = false;
  sockets.for_each([&](SocketStorage& storage) {
    if (taken) return;
    auto* udp = std::get_if<socket::udp::Socket>(&storage.socket);
    if (udp == nullptr || !udp->accepts(*this, ip, parsed->first)) return;
    taken = true;
    udp->process(*this, ip, parsed->first, parsed->second);
  });
  if (taken) return std::nullopt;
  ++drops.udp_no_socket;
  if (ip.is_ipv4()) {
    return icmpv4_reply(ip.ipv4(), wire::icmpv4::DstUnreachable{wire::icmpv4::UNREACHABLE_PORT, ip.ipv4(),
                                                                quote(payload, MAX_ICMPV4_QUOTE)});
  }
  return icmpv6_reply(ip.ipv6(), wire::icmpv6::DstUnreachable{wire::icmpv6::UNREACHABLE_PORT, ip.ipv6(),
                                                              quote(payload, MAX_ICMPV6_QUOTE)});
}

// Decides whether an ICMPv4 message may be sent at all and from which address. Normally the
// offending packet's destination becomes the source, so an address accepted through any_ip answers
// as itself.
std::optional<Packet> InterfaceInner::icmpv4_reply(const wire::ipv4::Repr& offending,
                                                   const wire::icmpv4::Repr& reply) {
  using namespace interface_detail;
  // A reply goes to one host only; a broadcast, multicast or unspecified source gets none.
  if (!offending.src_addr.is_unicast() || is_broadcast_v4(offending.src_addr)) return std::nullopt;
  const std::size_t length = wire::icmpv4::buffer_len(reply);
  if (offending.dst_addr.is_unicast() && !is_broadcast_v4(offending.dst_addr)) {
    return Packet{wire::ipv4::Repr{offending.dst_addr, offending.src_addr, wire::ip::PROTOCOL_ICMP, length,
                                   REPLY_HOP_LIMIT},
                  reply};
  }
  // A ping to the subnet's broadcast address is answered from the first own IPv4 address, as a
  // broadcast cannot be a source. Errors are withheld, or one broadcast could draw an error from
  // every host.
  if (is_broadcast_v4(offending.dst_addr) && std::holds_alternative<wire::icmpv4::EchoReply>(reply)) {
    const auto source = first_ipv4_address();
    if (!source) return std::nullopt;
    return Packet{wire::ipv4::Repr{source->ipv4(), offending.src_addr, wire::ip::PROTOCOL_ICMP, length,
                                   REPLY_HOP_LIMIT},
                  reply};
  }
  return std::nullopt;
}

// A multicast destination such as ff02::1 cannot be a source, so an address suited to the receiver
// is picked instead. For errors buffer_len stops at 1240, which with the 40-byte header makes
// 1280.
std::optional<Packet> InterfaceInner::icmpv6_reply(const wire::ipv6::Repr& offending,
                                                   const wire::icmpv6::Repr& reply) {
  using namespace interface_detail;
  const wire::ip::Ipv6Address source =
      offending.dst_addr.is_unicast() ? offending.dst_addr : get_source_address_ipv6(offending.src_addr);
  return Packet{wire::ipv6::Repr{source, offending.src_addr, wire::ip::PROTOCOL_ICMPV6,
                                 wire::icmpv6::buffer_len(reply), REPLY_HOP_LIMIT},
                reply};
}

// --- egress ---

void InterfaceInner::dispatch_ip(phy::TxToken token, const Packet& packet) {
  using namespace interface_detail;
  // Every drop in this function returns normally, so the socket callbacks in egress_one still
  // report the packet as sent. The token is left unconsumed.
  if (packet.ip.dst_addr().is_unspecified()) {
    // No path builds one; a packet for nobody is dropped, never sent or fatal.
    VLOG_RATE_LIMITED(platform::log::Level::Error, std::chrono::seconds(1), LOG,
                      "dropping a packet for the unspecified address");
    ++drops.tx_unspecified_destination;
    return;
  }
  const std::size_t total = packet.ip.header_len() + packet.ip.payload_len();
  // IPv4 packets leave unfragmented, so an oversized one is dropped: with an MTU of 1500, a
  // payload of 1480 bytes fits and one of 1481 does not.
  if (packet.ip.is_ipv4() && total > caps.max_transmission_unit) {
    VLOG_DEBUG(LOG, "Enable the `proto-ipv4-fragmentation` feature for fragmentation support.");
    ++drops.tx_too_big;
    return;
  }
  // The buffer is exactly header plus payload, as the payload emitters expect an exact size.
  // payload_len must therefore equal the length of the message that emit_payload writes.
  std::move(token).consume(total, [&](std::span<std::uint8_t> buffer) {
    packet.ip.emit(buffer, caps.checksum);
    emit_payload(packet, buffer.subspan(packet.ip.header_len()), caps.checksum);
  });
}

// Uses one time for the whole call. Returns whether a non-empty packet arrived, even one that was
// dropped, or a socket sent something.
bool Interface::poll(time::Instant now, phy::Device& device, SocketSet& sockets) {
  inner_.now = now;
  bool changed = false;
  while (auto packet = device.receive()) {
    // Built directly rather than through phy::transmit, which can come back empty; replies do not
    // pass that check.
    phy::TxToken token(device);
    if (packet->empty()) {
      ++inner_.drops.ip_malformed;
      continue;
    }
    changed = true;
    // The reply may view *packet, so it is sent before the next receive replaces it.
    if (auto reply = inner_.process_ip(sockets, *packet)) inner_.dispatch_ip(std::move(token), *reply);
  }
  // socket_egress stands first because || would skip it whenever a packet had arrived.
  return socket_egress(device, sockets) || changed;
}

// If A has three segments and B one, the first pass sends from both, the second only from A
// although B is asked, the third from A, and the fourth finds nothing and ends the loop.
bool Interface::socket_egress(phy::Device& device, SocketSet& sockets) {
  // One segment per socket and pass, so that every socket gets its turn and the device
  // queue bounds a poll. Passes repeat for the sockets that sent in the pass before: one
  // that had nothing to send has nothing in the next pass either, as nothing reached it.
  // When the device fills, the next poll starts at the socket that found it full: starting
  // at the first slot every time would leave the sockets of later slots without a turn for
  // as long as the earlier ones have data.
  bool changed = false;
  // A poll cut short by a full device can leave handles from its last pass here.
  sent_last_pass_.clear();
  bool room = true;
  const auto serve = [&](SocketHandle handle, SocketStorage& storage) {
    bool emitted = false;
    room = egress_one(device, storage, emitted);
    if (!room) egress_start_ = handle.index;
    if (emitted) sent_last_pass_.push_back(handle);
  };
  sockets.for_each_with_handle_from(egress_start_, [&](SocketHandle handle, SocketStorage& storage) {
    // Once the device is full, the remaining sockets are still visited but not served.
    if (room && !storage.meta.idle_at(inner_.now)) serve(handle, storage);
  });
  while (room && !sent_last_pass_.empty()) {
    changed = true;
    // serve appends to sent_last_pass_ while the loop reads sending_, so the two lists must be
    // separate. Swapping reuses their storage from pass to pass.
    sending_.swap(sent_last_pass_);
    sent_last_pass_.clear();
    for (const SocketHandle handle : sending_) {
      if (room) serve(handle, sockets.storage(handle));
    }
  }
  // The loop does not run when the device filled during the first pass; the list then still shows
  // that something was sent.
  return changed || !sent_last_pass_.empty();
}

// Lets one socket send at most what a single dispatch emits. The return value is false only when
// the device had no room, while emitted says whether a packet went out; a socket with nothing to
// send gives true and false.
bool Interface::egress_one(phy::Device& device, SocketStorage& storage, bool& emitted) {
  using namespace interface_detail;
  // A socket held back says nothing about the device, so the pass goes on.
  if (!storage.meta.egress_permitted(inner_.now, inner_)) return true;
  bool exhausted = false;
  // Called from inside the emit callbacks, so a token is taken only once a socket really has a
  // packet.
  const auto take_token = [&]() -> std::optional<phy::TxToken> {
    auto token = phy::transmit(device);
    if (!token) {
      VLOG_DEBUG(LOG, "failed to transmit IP: device exhausted");
      exhausted = true;
    }
    return token;
  };
  std::expected<bool, socket::tcp::EmitError> result = false;
  if (auto* tcp = std::get_if<socket::tcp::Socket>(&storage.socket)) {
    result = tcp->dispatch(
        inner_, [&](const socket::tcp::Segment& segment) -> std::expected<void, socket::tcp::EmitError> {
          auto token = take_token();
          // The error tells dispatch that the segment did not leave.
          if (!token) return std::unexpected(socket::tcp::EmitError{});
          inner_.dispatch_ip(std::move(*token), Packet{segment.ip, segment.tcp});
          return {};
        });
    // Dispatch can move the socket's timers, so the time is renewed here even after a failure.
    // Only TCP sockets have it remembered; poll_at asks the others each time.
    storage.meta.remember_poll_at(tcp->poll_at(inner_));
  } else if (auto* udp = std::get_if<socket::udp::Socket>(&storage.socket)) {
    result = udp->dispatch(
        inner_,
        [&](const wire::ip::Repr& ip, const wire::udp::Repr& repr,
            std::span<const std::uint8_t> payload) -> std::expected<void, socket::tcp::EmitError> {
          auto token = take_token();
          if (!token) return std::unexpected(socket::tcp::EmitError{});
          inner_.dispatch_ip(std::move(*token), Packet{ip, UdpPayload{repr, payload}});
          return {};
        });
  } else {
    auto& icmp = std::get<socket::icmp::Socket>(storage.socket);
    result = icmp.dispatch(
        inner_,
        [&](const wire::ip::Repr& ip,
            const socket::icmp::IcmpRepr& repr) -> std::expected<void, socket::tcp::EmitError> {
          auto token = take_token();
          if (!token) return std::unexpected(socket::tcp::EmitError{});
          if (const auto* v4 = std::get_if<wire::icmpv4::Repr>(&repr)) {
            inner_.dispatch_ip(std::move(*token), Packet{ip, *v4});
          } else {
            inner_.dispatch_ip(std::move(*token), Packet{ip, std::get<wire::icmpv6::Repr>(repr)});
          }
          return {};
        });
  }
  // Both an error and a plain false count as nothing sent.
  emitted = result && *result;
  return !exhausted;
}

// Finds the earliest time at which a socket wants to be polled, or nothing if none has a deadline.
// It also sets the shared clock, as poll does.
std::optional<time::Instant> Interface::poll_at(time::Instant now, SocketSet& sockets) {
  inner_.now = now;
  std::optional<time::Instant> earliest;
  sockets.for_each([&](SocketStorage& storage) {
    socket::tcp::PollAt at;
    if (auto* tcp = std::get_if<socket::tcp::Socket>(&storage.socket)) {
      // Filled only when process_tcp has forgotten the value or none was stored yet.
      if (!storage.meta.remembered_poll_at()) storage.meta.remember_poll_at(tcp->poll_at(inner_));
      at = *storage.meta.remembered_poll_at();
    } else if (auto* udp = std::get_if<socket::udp::Socket>(&storage.socket)) {
      at = udp->poll_at();
    } else {
      at = std::get<socket::icmp::Socket>(storage.socket).poll_at();
    }
    // The socket's metadata has the last word on the time, as it does on sending through
    // egress_permitted.
    at = storage.meta.poll_at(at, inner_);
    std::optional<time::Instant> instant;
    // Zero stands for "at once": it sorts before later deadlines, and poll_delay turns it into a
    // zero wait.
    if (at.kind == socket::tcp::PollAt::Kind::Now) instant = time::Instant::from_micros(0);
    if (at.kind == socket::tcp::PollAt::Kind::Time) instant = at.at;
    // A socket with neither kind of deadline leaves the minimum alone. Deadlines of 700 and 300
    // microseconds give 300.
    if (instant) earliest = earliest ? std::min(*earliest, *instant) : *instant;
  });
  return earliest;
}

std::optional<time::Duration> Interface::poll_delay(time::Instant now, SocketSet& sockets) {
  const auto at = poll_at(now, sockets);
  if (!at) return std::nullopt;
  // A deadline already passed gives zero instead of a negative wait: due at 1500 microseconds, the
  // delay is 500 at 1000 and zero at 2000. No value means that no socket has a deadline.
  if (*at <= now) return time::ZERO_DURATION;
  return *at - now;
}

}  // namespace brastack::iface
