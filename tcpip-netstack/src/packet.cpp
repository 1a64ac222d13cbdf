/*
 * Reads the first header of a raw IP packet and cuts the payload to the lengths the header states.
 * The version nibble picks the layout, and the fixed header's size is checked before its fields
 * are read. The payload is a view into the caller's bytes, which have to outlive the returned
 * header.
 */
#include "packet.hpp"

#include "brastack/wire/bytes.hpp"

namespace netstack_brastack::packet {

std::expected<IpHeader, brastack::wire::Error> parse_ip_header(std::span<const std::uint8_t> packet) {
  using namespace brastack::wire;
  if (packet.empty()) return malformed();
  IpHeader header;
  switch (packet[0] >> 4) {
    case 4: {
      if (packet.size() < 20) return malformed();
      // The low nibble counts 4-byte words: 0x45 gives 5 * 4 = 20 bytes, and 0x46 gives 24,
      // options included.
      const std::size_t header_len = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
      const std::size_t total_len = read_u16(packet, 2);
      // A header below 20 bytes would overlap its own payload.
      if (header_len < 20 || header_len > packet.size() || total_len > packet.size() ||
          total_len < header_len) {
        return malformed();
      }
      header.version = ip::Version::Ipv4;
      header.source = ip::Ipv4Address::from_bytes(packet.subspan(12, 4));
      header.destination = ip::Ipv4Address::from_bytes(packet.subspan(16, 4));
      header.protocol = ip::Protocol(packet[9]);
      header.payload = packet.subspan(header_len, total_len - header_len);
      return header;
    }
    case 6: {
      if (packet.size() < 40) return malformed();
      const std::size_t payload_len = read_u16(packet, 4);
      // Bytes after the stated payload are allowed and left out: with a payload length of 12, a
      // 60-byte packet passes (52 <= 60) and yields bytes 40 to 51.
      if (40 + payload_len > packet.size()) return malformed();
      header.version = ip::Version::Ipv6;
      header.source = ip::Ipv6Address::from_bytes(packet.subspan(8, 16));
      header.destination = ip::Ipv6Address::from_bytes(packet.subspan(24, 16));
      header.protocol = ip::Protocol(packet[6]);
      header.payload = packet.subspan(40, payload_len);
      return header;
    }
    default: return malformed();
  }
}

brastack::wire::ip::Protocol IpPacket::protocol(std::span<const std::uint8_t> packet) noexcept {
  return brastack::wire::ip::Protocol((packet[0] >> 4) == 6 ? packet[6] : packet[9]);
}

}  // namespace netstack_brastack::packet
