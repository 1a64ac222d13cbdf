/*
 * Assembles and splits 16- and 32-bit fields one byte at a time, so neither the host's byte order
 * nor the alignment of the offset matters.
 */
#pragma once
// Big-endian field access for the wire formats. Callers check lengths first.

#include <cstddef>
#include <cstdint>
#include <span>

namespace brastack::wire {

using ByteView = std::span<const std::uint8_t>;
using MutableByteView = std::span<std::uint8_t>;

inline std::uint16_t read_u16(ByteView bytes, std::size_t at) noexcept {
  // The high byte comes first: 0x12, 0x34 gives 0x1200 | 0x34 = 0x1234.
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}
inline std::uint32_t read_u32(ByteView bytes, std::size_t at) noexcept {
  // Each shifted byte is widened first, because a plain byte promotes to signed int, where 0x80 <<
  // 24 would reach the sign bit.
  return (static_cast<std::uint32_t>(bytes[at]) << 24) | (static_cast<std::uint32_t>(bytes[at + 1]) << 16) |
         (static_cast<std::uint32_t>(bytes[at + 2]) << 8) | bytes[at + 3];
}
inline void write_u16(MutableByteView bytes, std::size_t at, std::uint16_t value) noexcept {
  bytes[at] = static_cast<std::uint8_t>(value >> 8);
  bytes[at + 1] = static_cast<std::uint8_t>(value);
}
inline void write_u32(MutableByteView bytes, std::size_t at, std::uint32_t value) noexcept {
  bytes[at] = static_cast<std::uint8_t>(value >> 24);
  bytes[at + 1] = static_cast<std::uint8_t>(value >> 16);
  bytes[at + 2] = static_cast<std::uint8_t>(value >> 8);
  bytes[at + 3] = static_cast<std::uint8_t>(value);
}

}  // namespace brastack::wire
