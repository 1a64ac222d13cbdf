#include "brastack/wire/checksum.hpp"

#include <cstring>

#include "brastack/usage.hpp"

namespace brastack::wire::checksum {

namespace checksum_detail {

std::uint16_t fold(std::uint64_t sum) noexcept {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

}  // namespace checksum_detail

std::uint16_t data(ByteView bytes) noexcept {
  // Big-endian 32-bit words into a 64-bit accumulator: the end-around carry is taken once
  // when folding, which gives the same one's-complement sum (RFC 1071 section 2).
  std::uint64_t sum = 0;
  std::size_t at = 0;
  const std::size_t size = bytes.size();
  while (size - at >= 32) {
    for (int word = 0; word < 8; ++word) sum += read_u32(bytes, at + 4 * static_cast<std::size_t>(word));
    at += 32;
  }
  while (size - at >= 4) {
    sum += read_u32(bytes, at);
    at += 4;
  }
  if (size - at >= 2) {
    sum += read_u16(bytes, at);
    at += 2;
  }
  if (at < size) sum += static_cast<std::uint64_t>(bytes[at]) << 8;
  return checksum_detail::fold(sum);
}

std::uint16_t combine(std::uint16_t a, std::uint16_t b) noexcept {
  return checksum_detail::fold(std::uint64_t{a} + b);
}

std::uint16_t pseudo_header_v6(const ip::Ipv6Address& source, const ip::Ipv6Address& destination,
                               ip::Protocol next_header, std::uint32_t length) noexcept {
  std::uint64_t sum = checksum::data(source.octets);
  sum += checksum::data(destination.octets);
  sum += length >> 16;
  sum += length & 0xffff;
  sum += next_header.number();
  return checksum_detail::fold(sum);
}

std::uint16_t pseudo_header(const ip::Address& source, const ip::Address& destination, ip::Protocol protocol,
                            std::uint32_t length) noexcept {
  if (source.version() != destination.version())
    usage_error("checksum pseudo-header over mixed address families");
  if (source.is_ipv6()) return pseudo_header_v6(source.ipv6(), destination.ipv6(), protocol, length);
  std::uint64_t sum = checksum::data(source.ipv4().octets);
  sum += checksum::data(destination.ipv4().octets);
  sum += protocol.number();
  sum += length & 0xffff;
  return checksum_detail::fold(sum);
}

}  // namespace brastack::wire::checksum
