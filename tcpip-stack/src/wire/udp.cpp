/*
 * Reads and writes the UDP header in front of a payload. Parsing cuts the datagram to the length
 * its header states, then checks the destination port and, where asked, the checksum over that
 * span. Emitting needs a buffer of the exact size and computes the checksum last, because it
 * covers the header and payload already written.
 */
#include "brastack/wire/udp.hpp"

#include <algorithm>

#include "brastack/usage.hpp"

namespace brastack::wire::udp {

Result<ByteView> check_len(ByteView datagram) {
  if (datagram.size() < HEADER_LEN) return malformed();
  const std::size_t length = read_u16(datagram, 4);
  // A 20-byte view stating 12 yields 12 bytes and loses the trailing 8; one stating 7 or 21 is
  // rejected.
  if (length < HEADER_LEN || length > datagram.size()) return malformed();
  return datagram.first(length);
}

Result<std::pair<Repr, ByteView>> Repr::parse(ByteView datagram, const ip::Address& source,
                                              const ip::Address& destination,
                                              const ChecksumCapabilities& checksums) {
  auto checked = check_len(datagram);
  if (!checked) return malformed();
  const ByteView covered = *checked;
  const std::uint16_t src_port = read_u16(covered, 0);
  const std::uint16_t dst_port = read_u16(covered, 2);
  if (dst_port == 0) return malformed();
  if (verifies(checksums.udp)) {
    const std::uint16_t field = read_u16(covered, 6);
    if (field == 0) {
      // IPv4 senders may leave the checksum out (RFC 768); IPv6 ones may not (RFC 8200).
      if (!source.is_ipv4()) return malformed();
    } else {
      const std::uint16_t sum =
          checksum::combine(checksum::pseudo_header(source, destination, ip::PROTOCOL_UDP,
                                                    static_cast<std::uint32_t>(covered.size())),
                            checksum::data(covered));
      // The sum includes the stored checksum, so an intact datagram adds up to all ones.
      if (sum != 0xffff) return malformed();
    }
  }
  return std::pair{Repr{src_port, dst_port}, covered.subspan(HEADER_LEN)};
}

void Repr::emit(MutableByteView buffer, const ip::Address& source, const ip::Address& destination,
                ByteView payload, const ChecksumCapabilities& checksums) const {
  if (payload.size() > MAX_PAYLOAD || buffer.size() != HEADER_LEN + payload.size()) {
    usage_error("UDP datagram does not fit its buffer");
  }
  write_u16(buffer, 0, src_port);
  write_u16(buffer, 2, dst_port);
  write_u16(buffer, 4, static_cast<std::uint16_t>(buffer.size()));
  // The sum below reads these two bytes too, so leftovers in the buffer would spoil it.
  write_u16(buffer, 6, 0);
  std::copy(payload.begin(), payload.end(), buffer.begin() + HEADER_LEN);
  if (fills(checksums.udp)) {
    const std::uint16_t sum =
        checksum::combine(checksum::pseudo_header(source, destination, ip::PROTOCOL_UDP,
                                                  static_cast<std::uint32_t>(buffer.size())),
                          checksum::data(buffer));
    const auto field = static_cast<std::uint16_t>(~sum);
    // Zero on the wire means no checksum was sent, so a computed zero goes out as its one's
    // complement equal.
    write_u16(buffer, 6, field == 0 ? 0xffff : field);
  }
}

}  // namespace brastack::wire::udp
