#pragma once
// The Internet checksum (RFC 1071) with the IPv4 and IPv6 pseudo-headers, and which
// checksums a stack verifies on receive and fills on send.

#include <cstdint>

#include "brastack/wire/bytes.hpp"
#include "brastack/wire/ip.hpp"

namespace brastack::wire {

enum class Checksum : std::uint8_t { Both, Rx, Tx, None };

inline bool verifies(Checksum setting) noexcept {
  return setting == Checksum::Both || setting == Checksum::Rx;
}
inline bool fills(Checksum setting) noexcept {
  return setting == Checksum::Both || setting == Checksum::Tx;
}

struct ChecksumCapabilities {
  Checksum ipv4 = Checksum::Both;
  Checksum udp = Checksum::Both;
  Checksum tcp = Checksum::Both;
  Checksum icmpv4 = Checksum::Both;
  Checksum icmpv6 = Checksum::Both;

  static ChecksumCapabilities ignored() noexcept {
    return {Checksum::None, Checksum::None, Checksum::None, Checksum::None, Checksum::None};
  }
};

namespace checksum {

// The folded one's-complement sum of big-endian words, an odd last byte as a high byte;
// not complemented.
std::uint16_t data(ByteView bytes) noexcept;
// One's-complement sum of partial sums.
std::uint16_t combine(std::uint16_t a, std::uint16_t b) noexcept;
// The pseudo-header of the addresses' family: IPv4 (RFC 793) or IPv6 (RFC 8200 section 8.1).
std::uint16_t pseudo_header(const ip::Address& source, const ip::Address& destination, ip::Protocol protocol,
                            std::uint32_t length) noexcept;
std::uint16_t pseudo_header_v6(const ip::Ipv6Address& source, const ip::Ipv6Address& destination,
                               ip::Protocol next_header, std::uint32_t length) noexcept;

}  // namespace checksum
}  // namespace brastack::wire
