/*
 * Builds raw IP packets carrying TCP or UDP for tests to feed into the stack, and turns the
 * stack's TCP output back into values that tests can compare. Building goes from the inside out:
 * the transport segment is emitted first, with the IP addresses at hand for its checksum, and
 * ip_packet then puts the IP header in front. Parsing runs the other way and yields nothing for
 * packets that are not valid TCP. The helpers share no state, and each returned packet or segment
 * owns its bytes.
 */
#pragma once
// IP packets as a device would send them, written with the stack's own emitters, and the
// stack's packets parsed back.

#include <cstdint>
#include <optional>
#include <vector>

#include "brastack/wire/bytes.hpp"
#include "brastack/wire/ip_repr.hpp"
#include "brastack/wire/tcp.hpp"
#include "brastack/wire/udp.hpp"
#include "netstack_brastack/socket_address.hpp"

namespace netstack_test {

using namespace brastack::wire;
using netstack_brastack::from_wire;
using netstack_brastack::SocketAddress;
using netstack_brastack::to_wire;

inline const SocketAddress DEVICE{platform::net::IpAddr::v4(10, 77, 0, 2), 40000};
inline const SocketAddress HOME{platform::net::IpAddr::v4(192, 168, 1, 10), 80};

inline std::vector<std::uint8_t> ip_packet(const ip::Address& source, const ip::Address& destination,
                                           ip::Protocol protocol, std::span<const std::uint8_t> payload) {
  // The header is made from the payload's size, and buffer_len() must cover both parts: the copy
  // below starts at header_len() and does not grow the vector.
  const auto header = ip::Repr::make(source, destination, protocol, payload.size(), 64);
  std::vector<std::uint8_t> packet(header.buffer_len());
  header.emit(packet, {});
  std::copy(payload.begin(), payload.end(),
            packet.begin() + static_cast<std::ptrdiff_t>(header.header_len()));
  return packet;
}

inline std::vector<std::uint8_t> tcp_packet(const SocketAddress& from, const SocketAddress& to,
                                            tcp::Repr repr) {
  // The ports come from the addresses and replace whatever the caller set in its repr, which is
  // taken by value and so stays unchanged for the caller.
  repr.src_port = from.port;
  repr.dst_port = to.port;
  std::vector<std::uint8_t> segment(repr.buffer_len());
  repr.emit(segment, to_wire(from.ip), to_wire(to.ip), {});
  return ip_packet(to_wire(from.ip), to_wire(to.ip), ip::PROTOCOL_TCP, segment);
}

// Recomputes the TCP checksum of an IPv4 packet after a test changed its segment.
inline void fix_tcp_checksum_v4(std::vector<std::uint8_t>& packet) {
  // The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes. The segment
  // is taken to run to the end of the vector, so bytes after the IP packet would be summed too.
  const std::size_t header_len = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
  std::span<std::uint8_t> segment = std::span(packet).subspan(header_len);
  // The sum covers the checksum field itself, so the old value must be cleared before summing.
  write_u16(segment, 16, 0);
  const auto source = ip::Ipv4Address::from_bytes(std::span(packet).subspan(12, 4));
  const auto destination = ip::Ipv4Address::from_bytes(std::span(packet).subspan(16, 4));
  const std::uint16_t sum =
      checksum::combine(checksum::pseudo_header(source, destination, ip::PROTOCOL_TCP,
                                                static_cast<std::uint32_t>(segment.size())),
                        checksum::data(segment));
  // The field holds the one's complement of the sum, so a sum of 0x1234 is stored as 0xedcb. The
  // cast is needed because ~ promotes to int.
  write_u16(segment, 16, static_cast<std::uint16_t>(~sum));
}

inline tcp::Repr syn_repr(std::uint32_t seq = 1000) {
  tcp::Repr repr;
  repr.control = tcp::Control::Syn;
  repr.seq_number = tcp::SeqNumber(seq);
  repr.window_len = 65535;
  // 1460 is a 1500-byte MTU less 20 bytes each of IPv4 and TCP header.
  repr.max_seg_size = 1460;
  repr.window_scale = 7;
  repr.sack_permitted = true;
  return repr;
}

inline std::vector<std::uint8_t> syn(const SocketAddress& from = DEVICE, const SocketAddress& to = HOME,
                                     std::uint32_t seq = 1000) {
  return tcp_packet(from, to, syn_repr(seq));
}

inline std::vector<std::uint8_t> udp_packet(const SocketAddress& from, const SocketAddress& to,
                                            std::span<const std::uint8_t> payload) {
  // A 20-byte payload gives a 28-byte datagram and, over IPv4, a 48-byte packet.
  std::vector<std::uint8_t> datagram(udp::HEADER_LEN + payload.size());
  udp::Repr{from.port, to.port}.emit(datagram, to_wire(from.ip), to_wire(to.ip), payload, {});
  return ip_packet(to_wire(from.ip), to_wire(to.ip), ip::PROTOCOL_UDP, datagram);
}

// A TCP segment the stack sent, with its payload copied.
struct SegmentOut {
  SocketAddress source;
  SocketAddress destination;
  // Its payload view is left empty; the bytes are in the vector below.
  tcp::Repr repr;
  std::vector<std::uint8_t> payload;
};

inline std::optional<SegmentOut> parse_tcp(const std::vector<std::uint8_t>& packet) {
  ip::Address source, destination;
  std::span<const std::uint8_t> segment;
  // The version nibble picks the parser; anything but 4 is tried as IPv6. The packet must not be
  // empty, as its first byte is read before any check.
  if ((packet[0] >> 4) == 4) {
    auto checked = ipv4::Packet::new_checked(packet);
    if (!checked || checked->next_header() != ip::PROTOCOL_TCP) return std::nullopt;
    source = checked->src_addr();
    destination = checked->dst_addr();
    segment = checked->payload();
  } else {
    auto checked = ipv6::Packet::new_checked(packet);
    if (!checked || checked->next_header() != ip::PROTOCOL_TCP) return std::nullopt;
    source = checked->src_addr();
    destination = checked->dst_addr();
    segment = checked->payload();
  }
  // Addresses are needed for the pseudo-header in the checksum. A segment that fails to parse
  // gives nullopt just like a non-TCP packet, so next_segment skips it and a waiting test sees a
  // timeout rather than a parse error.
  auto repr = tcp::Repr::parse(segment, source, destination, ChecksumCapabilities{});
  if (!repr) return std::nullopt;
  SegmentOut out{{from_wire(source), repr->src_port}, {from_wire(destination), repr->dst_port}, *repr, {}};
  out.payload.assign(repr->payload.begin(), repr->payload.end());
  // The view points into the caller's packet, which may be gone before the result is used, so it
  // is cleared once the bytes have been copied.
  out.repr.payload = {};
  return out;
}

}  // namespace netstack_test
