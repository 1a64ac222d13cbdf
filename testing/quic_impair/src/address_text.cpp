/*
 * Splits text at its last colon into host and port, and answers nullopt unless both parse
 * completely.
 */
#include "quic_impair/address_text.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace quic_impair {

std::optional<veltra_proto::SocketAddress> parse_address(const std::string& text) {
  // The last colon, because an IPv6 host has its own. Unbracketed "2001:db8::1" splits into
  // "2001:db8:" and "1", and the IPv4 parse then refuses it.
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = text.substr(0, colon);
  const std::string port_text = text.substr(colon + 1);
  unsigned port = 0;
  const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The end check refuses "443x", an empty port fails in from_chars, and 70000 is out of range; 0
  // passes.
  if (error != std::errc() || end != port_text.data() + port_text.size() || port > 65535) return std::nullopt;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    in6_addr v6{};
    if (::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6) != 1) return std::nullopt;
    veltra_proto::IpAddress::V6 octets;
    // inet_pton writes network order, so the octets are copied unswapped.
    std::memcpy(octets.data(), &v6, 16);
    return veltra_proto::SocketAddress{veltra_proto::IpAddress::v6(octets), static_cast<std::uint16_t>(port)};
  }
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) != 1) return std::nullopt;
  veltra_proto::IpAddress::V4 octets;
  std::memcpy(octets.data(), &v4, 4);
  return veltra_proto::SocketAddress{veltra_proto::IpAddress::v4(octets), static_cast<std::uint16_t>(port)};
}

}  // namespace quic_impair
