#pragma once
// The first header of a raw IP packet, checked the way the packet pipe, the packet input
// and the UDP read half check it: no extension header is followed.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "brastack/wire/error.hpp"
#include "brastack/wire/ip.hpp"

namespace netstack_brastack::packet {

struct IpHeader {
  brastack::wire::ip::Version version = brastack::wire::ip::Version::Ipv4;
  brastack::wire::ip::Address source;
  brastack::wire::ip::Address destination;
  brastack::wire::ip::Protocol protocol;
  // IPv4: from the header length to the total length; IPv6: the payload-length bytes after
  // the fixed header.
  std::span<const std::uint8_t> payload;
};

// IPv4: at least 20 bytes, a header of at least 20 bytes within the packet, a total length
// within the packet and not below the header length. IPv6: at least 40 bytes and 40 plus
// the payload length within the packet. Any other version fails.
std::expected<IpHeader, brastack::wire::Error> parse_ip_header(std::span<const std::uint8_t> packet);

class IpPacket {
 public:
  // The protocol byte of the first header (IPv4 byte 9, IPv6 byte 6). The caller
  // guarantees at least 10 (IPv4) or 7 (IPv6) bytes.
  static brastack::wire::ip::Protocol protocol(std::span<const std::uint8_t> packet) noexcept;
};

}  // namespace netstack_brastack::packet
