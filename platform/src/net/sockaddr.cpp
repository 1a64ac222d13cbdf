#include "platform/net/sockaddr.hpp"

#include <cstring>

namespace platform::net {

NativeSocketAddr to_native(const SocketAddr& address) {
  NativeSocketAddr native;
  if (address.ip.is_v4()) {
    auto& in4 = reinterpret_cast<sockaddr_in&>(native.storage);
    in4.sin_family = AF_INET;
    in4.sin_port = htons(address.port);
    const V4Octets octets = address.ip.v4_octets();
    std::memcpy(&in4.sin_addr, octets.data(), octets.size());
    native.length = sizeof in4;
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(native.storage);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(address.port);
    const V6Octets octets = address.ip.v6_octets();
    std::memcpy(&in6.sin6_addr, octets.data(), octets.size());
    native.length = sizeof in6;
  }
  return native;
}

std::optional<SocketAddr> from_native(const sockaddr& address) {
  if (address.sa_family == AF_INET) {
    const auto& in4 = reinterpret_cast<const sockaddr_in&>(address);
    V4Octets octets{};
    std::memcpy(octets.data(), &in4.sin_addr, octets.size());
    return SocketAddr{IpAddr::v4(octets), ntohs(in4.sin_port)};
  }
  if (address.sa_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    V6Octets octets{};
    std::memcpy(octets.data(), &in6.sin6_addr, octets.size());
    return SocketAddr{IpAddr::v6(octets), ntohs(in6.sin6_port)};
  }
  return std::nullopt;
}

}  // namespace platform::net
