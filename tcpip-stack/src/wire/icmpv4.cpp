/*
 * Converts ICMPv4 echo, destination unreachable and time exceeded messages between bytes and typed
 * values. parse checks length and checksum before reading the body, and error messages also have
 * their quoted IPv4 datagram checked by parse_quote. For output, the caller sizes a buffer with
 * buffer_len and passes it to emit, which writes the checksum last. Parsed data is a view into the
 * input, so that input must outlive the result.
 */
#include "brastack/wire/icmpv4.hpp"

#include <algorithm>

#include "brastack/usage.hpp"

namespace brastack::wire::icmpv4 {

namespace icmpv4_detail {

constexpr std::size_t HEADER_LEN = 8;

// The quoted datagram must be whole as its header describes it, with at least 8 bytes
// after that header.
Result<std::pair<ipv4::Repr, ByteView>> parse_quote(ByteView quoted) {
  if (quoted.size() < ipv4::HEADER_LEN) return malformed();
  // The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes.
  const std::size_t header_len = static_cast<std::size_t>(quoted[0] & 0x0f) * 4;
  const std::size_t total_len = read_u16(quoted, 2);
  // These bounds keep the later subspan inside the quote and reject a header that claims to be
  // shorter than the fixed part or longer than its datagram.
  if (header_len < ipv4::HEADER_LEN || header_len > quoted.size() || header_len > total_len ||
      total_len > quoted.size()) {
    return malformed();
  }
  if (quoted.size() - header_len < 8) return malformed();
  ipv4::Repr header{ip::Ipv4Address::from_bytes(quoted.subspan(12, 4)),
                    ip::Ipv4Address::from_bytes(quoted.subspan(16, 4)), ip::Protocol(quoted[9]),
                    quoted.size() - header_len, quoted[8]};
  // The data starts after any IPv4 options, which are not carried into the result.
  return std::pair{header, quoted.subspan(header_len)};
}

void emit_echo(MutableByteView buffer, std::uint8_t type, std::uint16_t ident, std::uint16_t seq_no,
               ByteView data) {
  buffer[0] = type;
  buffer[1] = 0;
  write_u16(buffer, 4, ident);
  write_u16(buffer, 6, seq_no);
  // Relies on emit having checked that the buffer holds a header, or the subtraction would wrap.
  const std::size_t room = buffer.size() - HEADER_LEN;
  std::copy_n(data.begin(), std::min(room, data.size()), buffer.begin() + HEADER_LEN);
}

void emit_error(MutableByteView buffer, std::uint8_t type, std::uint8_t code, const ipv4::Repr& header,
                ByteView data, const ChecksumCapabilities& checksums) {
  buffer[0] = type;
  buffer[1] = code;
  header.emit(buffer.subspan(HEADER_LEN, ipv4::HEADER_LEN), checksums);
  const MutableByteView rest = buffer.subspan(HEADER_LEN + ipv4::HEADER_LEN);
  // A size mismatch is treated as a caller error, not cut to fit as echo data is.
  if (rest.size() != data.size()) usage_error("ICMPv4 error data does not fill its buffer");
  std::copy(data.begin(), data.end(), rest.begin());
}

}  // namespace icmpv4_detail

Result<Repr> parse(ByteView message, const ChecksumCapabilities& checksums) {
  using namespace icmpv4_detail;
  if (message.size() < HEADER_LEN) return malformed();
  // Summing a message with its checksum field included folds to 0xffff when it is intact.
  if (verifies(checksums.icmpv4) && checksum::data(message) != 0xffff) return malformed();
  const std::uint8_t type = message[0];
  const std::uint8_t code = message[1];
  switch (type) {
    case TYPE_ECHO_REQUEST:
    case TYPE_ECHO_REPLY: {
      if (code != 0) return malformed();
      const std::uint16_t ident = read_u16(message, 4);
      const std::uint16_t seq_no = read_u16(message, 6);
      const ByteView data = message.subspan(HEADER_LEN);
      if (type == TYPE_ECHO_REQUEST) return EchoRequest{ident, seq_no, data};
      return EchoReply{ident, seq_no, data};
    }
    case TYPE_DST_UNREACHABLE:
    case TYPE_TIME_EXCEEDED: {
      // With the 20-byte fixed IPv4 header this needs 8 + 20 + 8 = 36 bytes.
      if (message.size() < HEADER_LEN + ipv4::HEADER_LEN + 8) return malformed();
      auto quote = parse_quote(message.subspan(HEADER_LEN));
      if (!quote) return malformed();
      if (type == TYPE_DST_UNREACHABLE) return DstUnreachable{code, quote->first, quote->second};
      return TimeExceeded{code, quote->first, quote->second};
    }
    // Any other type is reported as malformed, even when it is well formed.
    default: return malformed();
  }
}

std::size_t buffer_len(const Repr& repr) noexcept {
  return std::visit(
      [](const auto& message) -> std::size_t {
        using T = std::decay_t<decltype(message)>;
        if constexpr (std::is_same_v<T, EchoRequest> || std::is_same_v<T, EchoReply>) {
          return icmpv4_detail::HEADER_LEN + message.data.size();
        } else {
          // Counts a header without options, as emit_error writes it: a quote with a 24-byte
          // header and 8 data bytes arrives in 40 bytes but is emitted in 36.
          return icmpv4_detail::HEADER_LEN + ipv4::HEADER_LEN + message.data.size();
        }
      },
      repr);
}

void emit(const Repr& repr, MutableByteView buffer, const ChecksumCapabilities& checksums) {
  using namespace icmpv4_detail;
  if (buffer.size() < HEADER_LEN) usage_error("ICMPv4 message does not fit its buffer");
  // The field must be zero while the sum is taken, and it stays zero when the checksum is not to
  // be filled here.
  write_u16(buffer, 2, 0);
  if (const auto* request = std::get_if<EchoRequest>(&repr)) {
    emit_echo(buffer, TYPE_ECHO_REQUEST, request->ident, request->seq_no, request->data);
  } else if (const auto* reply = std::get_if<EchoReply>(&repr)) {
    emit_echo(buffer, TYPE_ECHO_REPLY, reply->ident, reply->seq_no, reply->data);
  } else if (const auto* unreachable = std::get_if<DstUnreachable>(&repr)) {
    emit_error(buffer, TYPE_DST_UNREACHABLE, unreachable->code, unreachable->header, unreachable->data,
               checksums);
  } else {
    const auto& exceeded = std::get<TimeExceeded>(repr);
    emit_error(buffer, TYPE_TIME_EXCEEDED, exceeded.code, exceeded.header, exceeded.data, checksums);
  }
  // Runs after all other writes because the sum covers the whole buffer.
  if (fills(checksums.icmpv4)) write_u16(buffer, 2, static_cast<std::uint16_t>(~checksum::data(buffer)));
}

}  // namespace brastack::wire::icmpv4
