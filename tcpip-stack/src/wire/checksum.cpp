#include "brastack/wire/checksum.hpp"

#include <bit>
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
  // The one's-complement sum does not depend on the width of the words added nor on their
  // byte order (RFC 1071 section 2): 64-bit words in the machine's order go into a 128-bit
  // accumulator, whose carries count once each, and the folded sum is put back into
  // network order at the end. Every packet's TCP checksum passes here.
  const std::uint8_t* at = bytes.data();
  std::size_t left = bytes.size();
  unsigned __int128 wide = 0;
  while (left >= 32) {
    std::uint64_t words[4];
    std::memcpy(words, at, sizeof words);
    wide += words[0];
    wide += words[1];
    wide += words[2];
    wide += words[3];
    at += 32;
    left -= 32;
  }
  while (left >= 8) {
    std::uint64_t word;
    std::memcpy(&word, at, sizeof word);
    wide += word;
    at += 8;
    left -= 8;
  }
  // The last bytes in memory order, padded with zeros: an odd final byte is the high byte
  // of its word in network order.
  std::uint64_t tail = 0;
  if (left > 0) std::memcpy(&tail, at, left);
  wide += tail;
  const std::uint64_t low = static_cast<std::uint64_t>(wide);
  const std::uint64_t high = static_cast<std::uint64_t>(wide >> 64);
  std::uint64_t sum = low + high;
  if (sum < low) ++sum;  // end-around carry
  std::uint16_t folded = checksum_detail::fold((sum & 0xffffffff) + (sum >> 32));
  if constexpr (std::endian::native == std::endian::little) {
    folded = static_cast<std::uint16_t>((folded >> 8) | (folded << 8));
  }
  return folded;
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
