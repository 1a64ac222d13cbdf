#pragma once
// ICMPv4 (RFC 792): echo messages, and destination-unreachable and time-exceeded errors
// that quote a whole datagram.

#include <cstddef>
#include <cstdint>
#include <variant>

#include "brastack/wire/bytes.hpp"
#include "brastack/wire/checksum.hpp"
#include "brastack/wire/error.hpp"
#include "brastack/wire/ipv4.hpp"

namespace brastack::wire::icmpv4 {

inline constexpr std::uint8_t TYPE_ECHO_REPLY = 0, TYPE_DST_UNREACHABLE = 3, TYPE_ECHO_REQUEST = 8,
                              TYPE_TIME_EXCEEDED = 11;

// Destination-unreachable codes of RFC 792, RFC 1122 and RFC 1812 (0 to 15); any other
// code is kept raw.
inline constexpr std::uint8_t UNREACHABLE_NET = 0, UNREACHABLE_HOST = 1, UNREACHABLE_PROTOCOL = 2,
                              UNREACHABLE_PORT = 3;

struct EchoRequest {
  std::uint16_t ident = 0;
  std::uint16_t seq_no = 0;
  ByteView data;
};
struct EchoReply {
  std::uint16_t ident = 0;
  std::uint16_t seq_no = 0;
  ByteView data;
};
struct DstUnreachable {
  std::uint8_t code = 0;
  ipv4::Repr header;  // of the quoted datagram
  ByteView data;      // the quoted bytes after that header
};
struct TimeExceeded {
  std::uint8_t code = 0;  // 0 hop limit exceeded, 1 fragment reassembly time exceeded
  ipv4::Repr header;
  ByteView data;
};

using Repr = std::variant<EchoRequest, EchoReply, DstUnreachable, TimeExceeded>;

Result<Repr> parse(ByteView message, const ChecksumCapabilities& checksums);
// Echo: 8 + data; errors: 8 + 20 + data.
std::size_t buffer_len(const Repr& repr) noexcept;
// Fills a buffer of exactly buffer_len bytes; bytes 4 to 7 of an error stay as the buffer
// holds them.
void emit(const Repr& repr, MutableByteView buffer, const ChecksumCapabilities& checksums);

}  // namespace brastack::wire::icmpv4
