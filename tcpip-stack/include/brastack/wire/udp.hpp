#pragma once
// UDP datagrams (RFC 768).

#include <cstddef>
#include <cstdint>

#include "brastack/wire/bytes.hpp"
#include "brastack/wire/checksum.hpp"
#include "brastack/wire/error.hpp"
#include "brastack/wire/ip.hpp"

namespace brastack::wire::udp {

inline constexpr std::size_t HEADER_LEN = 8;
inline constexpr std::size_t MAX_PAYLOAD = 0xffff - HEADER_LEN;

// At least 8 bytes, and a length field of at least 8 that lies within the buffer.
Result<ByteView> check_len(ByteView datagram);

struct Repr {
  std::uint16_t src_port = 0;
  std::uint16_t dst_port = 0;

  // The representation and the payload (bytes 8 to the length field). A zero destination
  // port is refused; a zero checksum is accepted over IPv4 only.
  static Result<std::pair<Repr, ByteView>> parse(ByteView datagram, const ip::Address& source,
                                                 const ip::Address& destination,
                                                 const ChecksumCapabilities& checksums);
  // Fills a buffer of exactly 8 + payload bytes; a computed checksum of 0 is sent as 0xffff.
  void emit(MutableByteView buffer, const ip::Address& source, const ip::Address& destination,
            ByteView payload, const ChecksumCapabilities& checksums) const;

  friend bool operator==(const Repr&, const Repr&) noexcept = default;
};

}  // namespace brastack::wire::udp
