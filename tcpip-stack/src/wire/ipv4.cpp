/*
 * Checks, parses and writes IPv4 headers. new_checked proves that the lengths fit the buffer, and
 * Repr::parse then relies on that when it subtracts them. emit writes a header without options.
 */
#include "brastack/wire/ipv4.hpp"

#include <algorithm>

#include "brastack/usage.hpp"

namespace brastack::wire::ipv4 {

Result<Packet> Packet::new_checked(ByteView buffer) {
  if (buffer.size() < HEADER_LEN) return malformed();
  const Packet packet(buffer);
  // A header shorter than 20 bytes would overlap its own payload.
  if (packet.header_len() < HEADER_LEN) return malformed();
  if (packet.header_len() > buffer.size()) return malformed();
  // Keeps the payload length, total_len minus header_len, from wrapping below zero in Repr::parse.
  if (packet.header_len() > packet.total_len()) return malformed();
  if (packet.total_len() > buffer.size()) return malformed();
  return packet;
}

bool Packet::verify_checksum() const noexcept {
  // The sum includes the stored checksum, so an intact header adds up to 0xffff.
  return checksum::data(header()) == 0xffff;
}

Result<Repr> Repr::parse(const Packet& packet, const ChecksumCapabilities& checksums) {
  if (packet.version() != 4) return malformed();
  if (verifies(checksums.ipv4) && !packet.verify_checksum()) return malformed();
  // Fragments are refused: a set more-fragments flag or a nonzero offset means the packet is only
  // a piece.
  if (packet.more_fragments() || packet.fragment_offset() != 0) return malformed();
  return Repr{packet.src_addr(), packet.dst_addr(), packet.next_header(),
              packet.total_len() - packet.header_len(), packet.hop_limit()};
}

void Repr::emit(MutableByteView buffer, const ChecksumCapabilities& checksums) const {
  if (buffer.size() < HEADER_LEN || payload_len > 0xffff - HEADER_LEN) {
    usage_error("IPv4 header does not fit its buffer");
  }
  // Version 4 and a header of 5 words, 20 bytes.
  buffer[0] = 0x45;
  buffer[1] = 0;
  write_u16(buffer, 2, static_cast<std::uint16_t>(payload_len + HEADER_LEN));
  write_u16(buffer, 4, 0);
  write_u16(buffer, 6, 0x4000);  // don't fragment
  buffer[8] = hop_limit;
  buffer[9] = next_header.number();
  // The checksum field must be zero while the sum is taken; it also stays zero when filling is
  // turned off.
  write_u16(buffer, 10, 0);
  std::copy(src_addr.octets.begin(), src_addr.octets.end(), buffer.begin() + 12);
  std::copy(dst_addr.octets.begin(), dst_addr.octets.end(), buffer.begin() + 16);
  if (fills(checksums.ipv4)) {
    write_u16(buffer, 10, static_cast<std::uint16_t>(~checksum::data(buffer.first(HEADER_LEN))));
  }
}

}  // namespace brastack::wire::ipv4
