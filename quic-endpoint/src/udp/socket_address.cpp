/*
 * Translates addresses between the core's values and the kernel's structures, copying octets
 * unchanged since both sides keep them in network order; only ports are byte-swapped. Sending goes
 * through to_native, which fits the address to the family of the socket, and receiving through
 * from_native and the two in_addr helpers. IPv4 and v4-mapped IPv6 are two spellings of one
 * address here, and unmapped turns the second into the first.
 */
#include "socket_address.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace veltra::udp::socket_address {

using veltra_proto::IpAddress;
using veltra_proto::SocketAddress;

namespace socket_address_detail {

// Ten zero octets and two of 0xff; the IPv4 address fills the remaining octets 12 to 15.
constexpr std::array<std::uint8_t, 12> V4_MAPPED_PREFIX = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool is_v4_mapped(const IpAddress::V6Octets& octets) {
  return std::equal(V4_MAPPED_PREFIX.begin(), V4_MAPPED_PREFIX.end(), octets.begin());
}

}  // namespace socket_address_detail

IpAddress unmapped(const IpAddress& address) {
  if (address.is_v4()) return address;
  const IpAddress::V6Octets v6 = address.v6_octets();
  if (!socket_address_detail::is_v4_mapped(v6)) return address;
  return IpAddress::v4(v6[12], v6[13], v6[14], v6[15]);
}

// The socket's family decides the form, not the address's: an IPv6 socket accepts either kind,
// while an IPv4 socket takes only what unmapped can reduce to IPv4. Fields not set here keep the
// zeros of the value-initialised storage.
std::expected<Native, std::error_code> to_native(const SocketAddress& address, bool ipv6_socket) {
  Native native;
  if (ipv6_socket) {
    IpAddress::V6Octets octets{};
    if (address.ip.is_v4()) {
      const IpAddress::V4Octets v4 = address.ip.v4_octets();
      std::copy(socket_address_detail::V4_MAPPED_PREFIX.begin(), socket_address_detail::V4_MAPPED_PREFIX.end(),
                octets.begin());
      std::copy(v4.begin(), v4.end(), octets.begin() + 12);
    } else {
      octets = address.ip.v6_octets();
    }
    auto& in6 = reinterpret_cast<sockaddr_in6&>(native.storage);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(address.port);
    std::memcpy(&in6.sin6_addr, octets.data(), octets.size());
    native.length = sizeof(sockaddr_in6);
    return native;
  }
  const IpAddress plain = unmapped(address.ip);
  if (!plain.is_v4()) return std::unexpected(std::make_error_code(std::errc::address_family_not_supported));
  const IpAddress::V4Octets v4 = plain.v4_octets();
  auto& in4 = reinterpret_cast<sockaddr_in&>(native.storage);
  in4.sin_family = AF_INET;
  in4.sin_port = htons(address.port);
  std::memcpy(&in4.sin_addr, v4.data(), v4.size());
  native.length = sizeof(sockaddr_in);
  return native;
}

IpAddress from_in_addr(const in_addr& address) {
  IpAddress::V4Octets octets;
  std::memcpy(octets.data(), &address, octets.size());
  return IpAddress::v4(octets);
}

IpAddress from_in6_addr(const in6_addr& address) {
  IpAddress::V6Octets octets;
  std::memcpy(octets.data(), &address, octets.size());
  return IpAddress::v6(octets);
}

// Any family other than AF_INET6 is read as IPv4. A receive slot whose address part was cleared
// and not filled therefore gives the all-zero IPv4 address with port 0.
SocketAddress from_native(const sockaddr_storage& storage) {
  if (storage.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(storage);
    return {from_in6_addr(in6.sin6_addr), ntohs(in6.sin6_port)};
  }
  const auto& in4 = reinterpret_cast<const sockaddr_in&>(storage);
  return {from_in_addr(in4.sin_addr), ntohs(in4.sin_port)};
}

}  // namespace veltra::udp::socket_address
