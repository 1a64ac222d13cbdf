/*
 * Converts ICMPv6 errors, echoes and multicast listener messages between bytes and typed values.
 * parse first runs check_packet, whose per-type minimum length lets the later fixed-offset reads
 * go without their own checks, then verifies the checksum over the pseudo-header and message. For
 * output, buffer_len gives the exact size that emit insists on, and emit fills in the checksum
 * last. Quoted packets are capped on output, so an error may carry less data than its value holds.
 * Parsed data stays a view into the input.
 */
#include "brastack/wire/icmpv6.hpp"

#include <algorithm>

#include "brastack/usage.hpp"

namespace brastack::wire::icmpv6 {

namespace icmpv6_detail {

constexpr std::size_t HEADER_LEN = 8;
constexpr std::size_t MAX_ERROR_LEN = 1240;    // 1280 less the IPv6 header
// Matches the other limit: 1192 data bytes plus 8 and 40 header bytes make 1240.
constexpr std::size_t MAX_QUOTED_DATA = 1192;  // 1200 less the ICMPv6 header
// The 8-byte header, a 16-byte group address and 4 bytes of flags, interval code and source count.
constexpr std::size_t MLD_QUERY_LEN = 28;

// Lengths include the 8 header bytes: a neighbor solicitation adds one 16-byte address to reach
// 24, and a redirect adds two to reach 40.
std::size_t minimum_length(std::uint8_t type) {
  switch (type) {
    case TYPE_MLD_QUERY: return 28;
    case TYPE_ROUTER_ADVERT: return 16;
    case TYPE_NEIGHBOR_SOLICIT:
    case TYPE_NEIGHBOR_ADVERT: return 24;
    case TYPE_REDIRECT: return 40;
    default: return HEADER_LEN;
  }
}

// Decides what check_packet lets through. TYPE_RPL_CONTROL has a name in message_name but is not
// listed here, so it is refused.
bool known_type(std::uint8_t type) {
  switch (type) {
    case TYPE_DST_UNREACHABLE:
    case TYPE_PKT_TOO_BIG:
    case TYPE_TIME_EXCEEDED:
    case TYPE_PARAM_PROBLEM:
    case TYPE_ECHO_REQUEST:
    case TYPE_ECHO_REPLY:
    case TYPE_MLD_QUERY:
    case TYPE_ROUTER_SOLICIT:
    case TYPE_ROUTER_ADVERT:
    case TYPE_NEIGHBOR_SOLICIT:
    case TYPE_NEIGHBOR_ADVERT:
    case TYPE_REDIRECT:
    case TYPE_MLD_REPORT: return true;
    default: return false;
  }
}

// A quoted packet: its fixed header, and everything after it (a truncated quote is kept).
Result<std::pair<ipv6::Repr, ByteView>> parse_quote(ByteView quoted) {
  if (quoted.size() < ipv6::HEADER_LEN) return malformed();
  // The payload length is the one the quoted header states, so it can exceed the data that follows
  // when the quote was truncated.
  ipv6::Repr header{ip::Ipv6Address::from_bytes(quoted.subspan(8, 16)),
                    ip::Ipv6Address::from_bytes(quoted.subspan(24, 16)), ip::Protocol(quoted[6]),
                    read_u16(quoted, 4), quoted[7]};
  return std::pair{header, quoted.subspan(ipv6::HEADER_LEN)};
}

std::size_t error_len(ByteView data) {
  // The 48 is the ICMPv6 header plus the quoted IPv6 header: 100 data bytes need 148, while 1400
  // are held to 1240.
  return std::min(data.size() + 48, MAX_ERROR_LEN);
}

// Leaves bytes 4 to 7 alone; emit writes an MTU or pointer there for the types that have one.
void emit_error(MutableByteView buffer, std::uint8_t type, std::uint8_t code, const ipv6::Repr& header,
                ByteView data) {
  buffer[0] = type;
  buffer[1] = code;
  header.emit(buffer.subspan(HEADER_LEN, ipv6::HEADER_LEN));
  const MutableByteView rest = buffer.subspan(HEADER_LEN + ipv6::HEADER_LEN);
  // Including the room left keeps the copy inside the buffer; with a buffer sized by error_len,
  // the whole remainder is filled.
  const std::size_t count = std::min({data.size(), MAX_QUOTED_DATA, rest.size()});
  std::copy_n(data.begin(), count, rest.begin());
}

void emit_echo(MutableByteView buffer, std::uint8_t type, std::uint16_t ident, std::uint16_t seq_no,
               ByteView data) {
  buffer[0] = type;
  buffer[1] = 0;
  write_u16(buffer, 4, ident);
  write_u16(buffer, 6, seq_no);
  // emit has already required the exact size, so for echoes the room equals the data length.
  const std::size_t room = buffer.size() - HEADER_LEN;
  std::copy_n(data.begin(), std::min(room, data.size()), buffer.begin() + HEADER_LEN);
}

void emit_mld(MutableByteView buffer, const mld::Repr& repr) {
  if (const auto* query = std::get_if<mld::Query>(&repr)) {
    // The value has three bits; 8 would spill into the flag bit 0x08 beside it.
    if (query->qrv >= 8) usage_error("assertion failed: value < 8");
    buffer[0] = TYPE_MLD_QUERY;
    buffer[1] = 0;
    // Must follow the type byte, which clear_reserved reads to choose the bytes to zero.
    clear_reserved(buffer);
    write_u16(buffer, 4, query->max_resp_code);
    std::copy(query->mcast_addr.octets.begin(), query->mcast_addr.octets.end(), buffer.begin() + 8);
    // The upper four bits were just zeroed and are kept so. With the flag set and qrv 2 the byte
    // becomes 0x0a.
    buffer[24] = static_cast<std::uint8_t>((buffer[24] & 0xf0) | (query->s_flag ? 0x08 : 0) | query->qrv);
    buffer[25] = query->qqic;
    write_u16(buffer, 26, query->num_srcs);
    const MutableByteView rest = buffer.subspan(MLD_QUERY_LEN);
    // Data must fit exactly, because buffer_len counted all of it and nothing is cut for these
    // messages.
    if (rest.size() != query->data.size()) usage_error("MLD query data does not fill its buffer");
    std::copy(query->data.begin(), query->data.end(), rest.begin());
    return;
  }
  const auto& report = std::get<mld::Report>(repr);
  buffer[0] = TYPE_MLD_REPORT;
  buffer[1] = 0;
  clear_reserved(buffer);
  // The record count sits in bytes 6 and 7; bytes 4 and 5 are the reserved ones cleared above.
  write_u16(buffer, 6, report.nr_mcast_addr_rcrds);
  const MutableByteView rest = buffer.subspan(HEADER_LEN);
  if (rest.size() != report.data.size()) usage_error("MLD report data does not fill its buffer");
  std::copy(report.data.begin(), report.data.end(), rest.begin());
}

}  // namespace icmpv6_detail

std::string message_name(std::uint8_t type) {
  switch (type) {
    case TYPE_DST_UNREACHABLE: return "destination unreachable";
    case TYPE_PKT_TOO_BIG: return "packet too big";
    case TYPE_TIME_EXCEEDED: return "time exceeded";
    case TYPE_PARAM_PROBLEM: return "parameter problem";
    case TYPE_ECHO_REQUEST: return "echo request";
    case TYPE_ECHO_REPLY: return "echo reply";
    case TYPE_MLD_QUERY: return "multicast listener query";
    case TYPE_ROUTER_SOLICIT: return "router solicitation";
    case TYPE_ROUTER_ADVERT: return "router advertisement";
    case TYPE_NEIGHBOR_SOLICIT: return "neighbor solicitation";
    case TYPE_NEIGHBOR_ADVERT: return "neighbor advert";
    case TYPE_REDIRECT: return "redirect";
    case TYPE_MLD_REPORT: return "multicast listener report";
    case TYPE_RPL_CONTROL: return "RPL control message";
    // Unknown types are shown as their decimal number, so 200 gives "200".
    default: return std::to_string(type);
  }
}

// Checks type and length only, leaving the checksum and code to parse. On success it returns the
// same view, not a copy.
Result<ByteView> check_packet(ByteView message) {
  using namespace icmpv6_detail;
  if (message.size() < 4) return malformed();
  if (!known_type(message[0])) return malformed();
  if (message.size() < HEADER_LEN) return malformed();
  // For a multicast listener query this guarantees 28 bytes, which covers the reads up to byte 27
  // in parse.
  if (message.size() < minimum_length(message[0])) return malformed();
  return message;
}

// The addresses are needed only for the checksum, whose pseudo-header ties the message to its IPv6
// source and destination.
Result<Repr> parse(const ip::Ipv6Address& source, const ip::Ipv6Address& destination, ByteView message,
                   const ChecksumCapabilities& checksums) {
  using namespace icmpv6_detail;
  if (!check_packet(message)) return malformed();
  if (verifies(checksums.icmpv6)) {
    const std::uint16_t sum =
        checksum::combine(checksum::pseudo_header_v6(source, destination, ip::PROTOCOL_ICMPV6,
                                                     static_cast<std::uint32_t>(message.size())),
                          checksum::data(message));
    // The received checksum is part of the sum, so an intact message folds to all ones.
    if (sum != 0xffff) return malformed();
  }
  const std::uint8_t type = message[0];
  const std::uint8_t code = message[1];
  switch (type) {
    case TYPE_DST_UNREACHABLE:
    case TYPE_PKT_TOO_BIG:
    case TYPE_TIME_EXCEEDED:
    case TYPE_PARAM_PROBLEM: {
      // The minimum for these types is just the 8-byte header, so parse_quote must check for
      // itself that a whole IPv6 header follows.
      auto quote = parse_quote(message.subspan(HEADER_LEN));
      if (!quote) return malformed();
      const auto& [header, data] = *quote;
      if (type == TYPE_DST_UNREACHABLE) return DstUnreachable{code, header, data};
      if (type == TYPE_PKT_TOO_BIG) {
        // Only this error type requires code zero; the other three carry their code in the result.
        if (code != 0) return malformed();
        return PktTooBig{read_u32(message, 4), header, data};
      }
      if (type == TYPE_TIME_EXCEEDED) return TimeExceeded{code, header, data};
      return ParamProblem{code, read_u32(message, 4), header, data};
    }
    case TYPE_ECHO_REQUEST:
    case TYPE_ECHO_REPLY: {
      if (code != 0) return malformed();
      const std::uint16_t ident = read_u16(message, 4);
      const std::uint16_t seq_no = read_u16(message, 6);
      if (type == TYPE_ECHO_REQUEST) return EchoRequest{ident, seq_no, message.subspan(HEADER_LEN)};
      return EchoReply{ident, seq_no, message.subspan(HEADER_LEN)};
    }
    case TYPE_MLD_QUERY: {
      if (code != 0) return malformed();
      // Byte 24 packs the flag in bit 0x08 and qrv in the low three bits: 0x0a reads as set and 2.
      // The upper four bits are ignored.
      return mld::Repr(mld::Query{read_u16(message, 4), ip::Ipv6Address::from_bytes(message.subspan(8, 16)),
                                  (message[24] & 0x08) != 0, static_cast<std::uint8_t>(message[24] & 0x07),
                                  message[25], read_u16(message, 26), message.subspan(MLD_QUERY_LEN)});
    }
    case TYPE_MLD_REPORT: {
      if (code != 0) return malformed();
      return mld::Repr(mld::Report{read_u16(message, 6), message.subspan(HEADER_LEN)});
    }
    // Router, neighbor and redirect messages pass check_packet but have no form here, so they end
    // up as malformed.
    default: return malformed();
  }
}

std::size_t buffer_len(const Repr& repr) noexcept {
  using namespace icmpv6_detail;
  return std::visit(
      [](const auto& message) -> std::size_t {
        using T = std::decay_t<decltype(message)>;
        if constexpr (std::is_same_v<T, EchoRequest> || std::is_same_v<T, EchoReply>) {
          return HEADER_LEN + message.data.size();
        } else if constexpr (std::is_same_v<T, mld::Repr>) {
          // The two listener messages differ in their fixed part, 28 bytes for a query and 8 for a
          // report, so the inner variant must be examined too.
          if (const auto* query = std::get_if<mld::Query>(&message))
            return MLD_QUERY_LEN + query->data.size();
          return HEADER_LEN + std::get<mld::Report>(message).data.size();
        } else {
          return error_len(message.data);
        }
      },
      repr);
}

void emit(const Repr& repr, const ip::Ipv6Address& source, const ip::Ipv6Address& destination,
          MutableByteView buffer, const ChecksumCapabilities& checksums) {
  using namespace icmpv6_detail;
  // Demands the exact size, since the checksum and its length field both use buffer.size(); spare
  // bytes would become part of the message.
  if (buffer.size() != buffer_len(repr)) usage_error("ICMPv6 message does not fit its buffer");
  // Cleared first so that old buffer contents do not enter the sum computed below.
  write_u16(buffer, 2, 0);
  if (const auto* unreachable = std::get_if<DstUnreachable>(&repr)) {
    emit_error(buffer, TYPE_DST_UNREACHABLE, unreachable->code, unreachable->header, unreachable->data);
  } else if (const auto* too_big = std::get_if<PktTooBig>(&repr)) {
    // The code is fixed at zero, the only value parse accepts for this type.
    emit_error(buffer, TYPE_PKT_TOO_BIG, 0, too_big->header, too_big->data);
    write_u32(buffer, 4, too_big->mtu);
  } else if (const auto* exceeded = std::get_if<TimeExceeded>(&repr)) {
    emit_error(buffer, TYPE_TIME_EXCEEDED, exceeded->code, exceeded->header, exceeded->data);
  } else if (const auto* problem = std::get_if<ParamProblem>(&repr)) {
    emit_error(buffer, TYPE_PARAM_PROBLEM, problem->code, problem->header, problem->data);
    write_u32(buffer, 4, problem->pointer);
  } else if (const auto* request = std::get_if<EchoRequest>(&repr)) {
    emit_echo(buffer, TYPE_ECHO_REQUEST, request->ident, request->seq_no, request->data);
  } else if (const auto* reply = std::get_if<EchoReply>(&repr)) {
    emit_echo(buffer, TYPE_ECHO_REPLY, reply->ident, reply->seq_no, reply->data);
  } else {
    emit_mld(buffer, std::get<mld::Repr>(repr));
  }
  if (fills(checksums.icmpv6)) {
    const std::uint16_t sum =
        checksum::combine(checksum::pseudo_header_v6(source, destination, ip::PROTOCOL_ICMPV6,
                                                     static_cast<std::uint32_t>(buffer.size())),
                          checksum::data(buffer));
    // Stores the complement, which makes the receiver's sum over the same bytes come to 0xffff.
    write_u16(buffer, 2, static_cast<std::uint16_t>(~sum));
  }
}

// Zeroes the reserved bits of a message whose type byte is already written. The buffer must reach
// the bytes touched: through byte 24 for a query, through byte 7 for the router, neighbor and
// redirect types.
void clear_reserved(MutableByteView message) {
  switch (message[0]) {
    case TYPE_ROUTER_SOLICIT:
    case TYPE_NEIGHBOR_SOLICIT:
    case TYPE_NEIGHBOR_ADVERT:
    // For a neighbor advertisement these four bytes include the flags, so flags have to be set
    // after this call.
    case TYPE_REDIRECT: std::fill_n(message.begin() + 4, 4, 0); return;
    case TYPE_MLD_QUERY:
      message[6] = 0;
      message[7] = 0;
      // Keeps the flag and qrv in the low half and clears only the reserved upper half.
      message[24] &= 0x0f;
      return;
    case TYPE_MLD_REPORT:
      message[4] = 0;
      message[5] = 0;
      return;
    // Calling this for any other type, such as an echo, is a caller error and ends the process.
    default: usage_error("ICMPv6 message type " + std::to_string(message[0]) + " has no reserved fields");
  }
}

}  // namespace brastack::wire::icmpv6
