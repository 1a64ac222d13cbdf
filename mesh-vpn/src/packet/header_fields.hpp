#pragma once
// The fixed IP and transport header fields that both packet checks read. Callers check the
// length before every read.

#include <cstddef>
#include <cstdint>
#include <span>

namespace mesh_vpn::packet::header_fields {

inline constexpr std::size_t IPV4_MIN_HEADER = 20;
inline constexpr std::size_t IPV6_HEADER = 40;
inline constexpr std::uint8_t PROTOCOL_ICMP = 1;
inline constexpr std::uint8_t PROTOCOL_TCP = 6;
inline constexpr std::uint8_t PROTOCOL_UDP = 17;
inline constexpr std::uint8_t PROTOCOL_ICMPV6 = 58;
inline constexpr std::uint16_t MDNS_PORT = 5353;

inline std::uint16_t read_u16(std::span<const std::uint8_t> bytes, std::size_t at) noexcept {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

// The header-length field in bytes (not checked against anything).
inline std::size_t ipv4_header_length(std::span<const std::uint8_t> bytes) noexcept {
  return static_cast<std::size_t>(bytes[0] & 0x0f) * 4;
}

// More-fragments set or a non-zero offset; the don't-fragment flag does not count.
inline bool is_ipv4_fragment(std::span<const std::uint8_t> bytes) noexcept { return (read_u16(bytes, 6) & 0x3fff) != 0; }

}  // namespace mesh_vpn::packet::header_fields
