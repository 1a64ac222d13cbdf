#pragma once
// ICMPv6 (RFC 4443) errors and echo messages, and MLDv2 queries and reports (RFC 3810).
// Router and neighbour discovery are refused: the stack's device has no link layer.

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "brastack/wire/bytes.hpp"
#include "brastack/wire/checksum.hpp"
#include "brastack/wire/error.hpp"
#include "brastack/wire/ipv6.hpp"

namespace brastack::wire::mld {

struct Query {
  std::uint16_t max_resp_code = 0;
  ip::Ipv6Address mcast_addr;
  bool s_flag = false;
  std::uint8_t qrv = 0;  // below 8
  std::uint8_t qqic = 0;
  std::uint16_t num_srcs = 0;
  ByteView data;  // the source addresses
};
struct Report {
  std::uint16_t nr_mcast_addr_rcrds = 0;
  ByteView data;  // the records
};

using Repr = std::variant<Query, Report>;

}  // namespace brastack::wire::mld

namespace brastack::wire::icmpv6 {

inline constexpr std::uint8_t TYPE_DST_UNREACHABLE = 1, TYPE_PKT_TOO_BIG = 2, TYPE_TIME_EXCEEDED = 3,
                              TYPE_PARAM_PROBLEM = 4, TYPE_ECHO_REQUEST = 128, TYPE_ECHO_REPLY = 129,
                              TYPE_MLD_QUERY = 130, TYPE_ROUTER_SOLICIT = 133, TYPE_ROUTER_ADVERT = 134,
                              TYPE_NEIGHBOR_SOLICIT = 135, TYPE_NEIGHBOR_ADVERT = 136, TYPE_REDIRECT = 137,
                              TYPE_MLD_REPORT = 143, TYPE_RPL_CONTROL = 155;

inline constexpr std::uint8_t UNREACHABLE_NO_ROUTE = 0, UNREACHABLE_PORT = 4;
inline constexpr std::uint8_t PARAM_ERRONEOUS_HEADER = 0, PARAM_UNRECOGNIZED_NEXT_HEADER = 1,
                              PARAM_UNRECOGNIZED_OPTION = 2;

// An ICMPv6 message type's name ("echo request", ...) or its number.
std::string message_name(std::uint8_t type);

struct DstUnreachable {
  std::uint8_t code = 0;  // 0 to 6 known, others kept raw
  ipv6::Repr header;      // of the quoted packet
  ByteView data;
};
struct PktTooBig {
  std::uint32_t mtu = 0;
  ipv6::Repr header;
  ByteView data;
};
struct TimeExceeded {
  std::uint8_t code = 0;
  ipv6::Repr header;
  ByteView data;
};
struct ParamProblem {
  std::uint8_t code = 0;
  std::uint32_t pointer = 0;
  ipv6::Repr header;
  ByteView data;
};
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

using Repr =
    std::variant<DstUnreachable, PktTooBig, TimeExceeded, ParamProblem, EchoRequest, EchoReply, mld::Repr>;

// The size checks of a message before it is parsed: a known type with its minimum length.
Result<ByteView> check_packet(ByteView message);
Result<Repr> parse(const ip::Ipv6Address& source, const ip::Ipv6Address& destination, ByteView message,
                   const ChecksumCapabilities& checksums);
// Errors: the smaller of data + 48 and 1240 (a reply must fit the IPv6 minimum MTU).
std::size_t buffer_len(const Repr& repr) noexcept;
void emit(const Repr& repr, const ip::Ipv6Address& source, const ip::Ipv6Address& destination,
          MutableByteView buffer, const ChecksumCapabilities& checksums);
// Zeroes the reserved fields of types 130, 133, 135, 136, 137 and 143; any other type is a
// usage error.
void clear_reserved(MutableByteView message);

}  // namespace brastack::wire::icmpv6
