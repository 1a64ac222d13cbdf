#pragma once
// How the gateway reads a datagram that claims to answer a device's DNS query.

#include <cstdint>

#include "platform/bytes.hpp"
#include "userspace_stack/dns_message.hpp"

namespace mesh_vpn::userspace_gateway {

inline constexpr std::uint8_t DNS_RESPONSE_ANSWER = 0;
inline constexpr std::uint8_t DNS_RESPONSE_NEGATIVE = 1;  // definitive: the name or data does not exist
inline constexpr std::uint8_t DNS_RESPONSE_UNUSABLE = 2;
inline constexpr std::uint8_t DNS_RESPONSE_NOT_MATCHING = 255;

// NOT_MATCHING unless the datagram parses strictly and answers the query (same ID, OPCODE
// and questions); then UNUSABLE when truncated, NEGATIVE for NXDOMAIN, UNUSABLE for any other
// error code, ANSWER with answer records, and without them NEGATIVE when the response is
// authoritative, carries an SOA in its authority section or came from a recursive resolver
// that was asked to recurse (RFC 2308 section 2.2), else UNUSABLE. Never fails.
std::uint8_t classify_dns_response(const userspace_stack::dns_message::ParsedDnsMessage& query,
                                   platform::ByteView datagram);

}  // namespace mesh_vpn::userspace_gateway
