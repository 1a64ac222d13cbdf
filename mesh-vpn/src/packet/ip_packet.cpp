/*
 * Turns raw bytes into a packet with known source and destination addresses, or a refusal that
 * names the first rule broken. Parsing checks size, version, declared length and, for IPv4, the
 * header checksum before it judges the addresses; multicast destinations are refused except for
 * multicast DNS. The flow description is derived later from the stored addresses and a fresh
 * reading of the bytes, and it leaves out whatever the headers do not support instead of failing.
 */
#include "packet/ip_packet.hpp"

#include <string>

#include "packet/header_fields.hpp"

namespace mesh_vpn::packet {

namespace ip_packet_detail {

using platform::net::IpAddr;
using namespace header_fields;

constexpr IpAddr MDNS_IPV4_GROUP = IpAddr::v4(224, 0, 0, 251);
constexpr IpAddr MDNS_IPV6_GROUP = IpAddr::v6_groups({0xff02, 0, 0, 0, 0, 0, 0, 0xfb});

IpAddr read_v4(PacketBytes bytes, std::size_t at) noexcept {
  return IpAddr::v4(bytes[at], bytes[at + 1], bytes[at + 2], bytes[at + 3]);
}

IpAddr read_v6(PacketBytes bytes, std::size_t at) noexcept {
  IpAddr::V6Octets octets;
  for (std::size_t i = 0; i < octets.size(); ++i) octets[i] = bytes[at + i];
  return IpAddr::v6(octets);
}

// RFC 791 section 3.1: the ones' complement sum of the header, checksum field included, is
// all ones.
bool ipv4_checksum_holds(PacketBytes header) noexcept {
  // The header is at most 60 bytes, so 30 words cannot overflow 32 bits. The first fold can carry
  // again, hence the second: 0x1ffff becomes 0x10000, then 1, and fails, while 0x2fffd becomes
  // 0xffff and holds.
  std::uint32_t sum = 0;
  for (std::size_t at = 0; at + 1 < header.size(); at += 2) sum += read_u16(header, at);
  sum = (sum >> 16) + (sum & 0xffff);
  sum = (sum >> 16) + (sum & 0xffff);
  return sum == 0xffff;
}

// Refuses the limited broadcast address, multicast (224 to 239), the unspecified address and all
// of 127.x.x.x.
bool ipv4_source_refused(IpAddr address) noexcept {
  const std::uint8_t first = address.v4_octets()[0];
  return address.v4_bits() == 0xffffffffu || (first >= 224 && first <= 239) || address.is_unspecified() ||
         first == 127;
}

// Multicast is refused here too, so parse has to ask is_mdns_query before it turns such a
// destination away.
bool ipv4_destination_refused(IpAddr address) noexcept {
  const std::uint8_t first = address.v4_octets()[0];
  return address.v4_bits() == 0xffffffffu || address.is_unspecified() || (first >= 224 && first <= 239);
}

bool ipv6_is_multicast(IpAddr address) noexcept { return address.v6_octets()[0] == 0xff; }

bool ipv6_source_refused(IpAddr address) noexcept {
  constexpr IpAddr LOOPBACK = IpAddr::v6_groups({0, 0, 0, 0, 0, 0, 0, 1});
  return address.is_unspecified() || address == LOOPBACK || ipv6_is_multicast(address);
}

bool ipv6_destination_refused(IpAddr address) noexcept {
  return address.is_unspecified() || ipv6_is_multicast(address);
}

VpnError refused(std::string text) { return VpnError::packet(std::move(text)); }

std::expected<IpPacket, VpnError> invalid_source(IpAddr address) {
  return std::unexpected(refused("invalid source address " + platform::net::to_string(address)));
}

std::expected<IpPacket, VpnError> invalid_destination(IpAddr address) {
  return std::unexpected(refused("invalid destination address " + platform::net::to_string(address)));
}

}  // namespace ip_packet_detail

std::expected<IpPacket, VpnError> IpPacket::parse(PacketBytes bytes, std::uint16_t mtu) {
  using namespace ip_packet_detail;
  const std::size_t length = bytes.size();
  // A packet of exactly the MTU passes.
  if (length > mtu) {
    return std::unexpected(refused("length " + std::to_string(length) + " exceeds MTU " + std::to_string(mtu)));
  }
  // An empty packet gets version 0 and ends at the unknown-version refusal without a byte being
  // read.
  const unsigned version = bytes.empty() ? 0 : bytes[0] >> 4;
  if (version == 4) {
    if (length < IPV4_MIN_HEADER) return std::unexpected(refused("IPv4 packet is shorter than its header"));
    const std::size_t header_length = ipv4_header_length(bytes);
    // The field counts 32-bit words: a first byte of 0x46 gives 24 bytes, options included, and is
    // accepted here, while 0x44 gives 16 and is refused. The upper bound also keeps the checksum's
    // slice inside the packet.
    if (header_length < IPV4_MIN_HEADER || header_length > length) {
      return std::unexpected(refused("invalid IPv4 header length"));
    }
    // The total length must match exactly, so padding after the datagram is refused.
    if (read_u16(bytes, 2) != length) {
      return std::unexpected(refused("declared IPv4 length does not match packet length"));
    }
    if (!ipv4_checksum_holds(bytes.first(header_length))) {
      return std::unexpected(refused("invalid IPv4 header checksum"));
    }
    const IpAddr source = read_v4(bytes, 12);
    const IpAddr destination = read_v4(bytes, 16);
    if (ipv4_source_refused(source)) return invalid_source(source);
    if (ipv4_destination_refused(destination) && !is_mdns_query(bytes, destination)) {
      return invalid_destination(destination);
    }
    return IpPacket(bytes, source, destination);
  }
  if (version == 6) {
    if (length < IPV6_HEADER) return std::unexpected(refused("IPv6 packet is shorter than its header"));
    // The IPv6 length field leaves out the fixed header: 1240 declared means a packet of 1280
    // bytes.
    if (read_u16(bytes, 4) + IPV6_HEADER != length) {
      return std::unexpected(refused("declared IPv6 length does not match packet length"));
    }
    const IpAddr source = read_v6(bytes, 8);
    const IpAddr destination = read_v6(bytes, 24);
    if (ipv6_source_refused(source)) return invalid_source(source);
    if (ipv6_destination_refused(destination) && !is_mdns_query(bytes, destination)) {
      return invalid_destination(destination);
    }
    return IpPacket(bytes, source, destination);
  }
  return std::unexpected(refused("unknown IP version"));
}

// Looks at the group address, the protocol and the destination port only; the DNS message itself
// is not read. It checks lengths itself, before each read.
bool is_mdns_query(PacketBytes bytes, platform::net::IpAddr destination) noexcept {
  using namespace ip_packet_detail;
  const std::size_t length = bytes.size();
  if (destination.is_v6()) {
    // 48 is the fixed header plus 8 bytes of UDP, which puts the destination port at 42. UDP must
    // follow the fixed header directly, so a packet with extension headers does not match.
    return destination == MDNS_IPV6_GROUP && length >= 48 && bytes[6] == PROTOCOL_UDP &&
           read_u16(bytes, 42) == MDNS_PORT;
  }
  if (destination != MDNS_IPV4_GROUP || length < 28 || bytes[9] != PROTOCOL_UDP || is_ipv4_fragment(bytes)) {
    return false;
  }
  const std::size_t header_length = ipv4_header_length(bytes);
  // Options move the port: with a 24-byte header it sits at 26 and needs 28 bytes. The minimum
  // tested above covers only a header without options.
  return header_length + 4 <= length && read_u16(bytes, header_length + 2) == MDNS_PORT;
}

// The addresses are always filled in. The protocol stays empty if the IP header does not hold, and
// the ports stay empty if the transport header is missing, inconsistent or of another protocol.
queue_flow::QueueFlow IpPacket::queue_flow() const noexcept {
  using namespace ip_packet_detail;
  queue_flow::QueueFlow flow{.source = source_, .destination = destination_, .protocol = {}, .ports = {}};
  const std::size_t length = bytes_.size();
  const unsigned version = length == 0 ? 0 : bytes_[0] >> 4;
  std::size_t header_length = 0;
  if (source_.is_v6()) {
    if (length < IPV6_HEADER || version != 6) return flow;
    flow.protocol = bytes_[6];
    header_length = IPV6_HEADER;
  } else {
    if (length < IPV4_MIN_HEADER || version != 4) return flow;
    header_length = ipv4_header_length(bytes_);
    if (header_length < IPV4_MIN_HEADER || header_length > length) return flow;
    flow.protocol = bytes_[9];
    // The protocol is kept but the ports are not, even for a first fragment that carries them.
    // Later fragments have none, so all fragments of a datagram describe the same flow.
    if (is_ipv4_fragment(bytes_)) return flow;
  }
  const PacketBytes transport = bytes_.subspan(header_length);
  // Both branches above have set the protocol by now, so reading it is valid. A segment that
  // passes has at least 8 bytes, enough for the two ports read below.
  const bool complete = [&] {
    switch (*flow.protocol) {
      case PROTOCOL_UDP: return transport.size() >= 8 && read_u16(transport, 4) == transport.size();
      case PROTOCOL_TCP: {
        if (transport.size() < 20) return false;
        const std::size_t data_offset = transport[12] >> 4;
        return data_offset >= 5 && data_offset * 4 <= transport.size();
      }
      default: return false;
    }
  }();
  if (complete) flow.ports = queue_flow::PortPair{read_u16(transport, 0), read_u16(transport, 2)};
  return flow;
}

}  // namespace mesh_vpn::packet
