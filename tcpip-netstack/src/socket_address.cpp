/*
 * Converts addresses between the platform's type and the wire type: from_wire picks the family
 * itself, while to_wire passes the raw bytes on and leaves the family to from_bytes.
 */
#include "netstack_brastack/socket_address.hpp"

namespace netstack_brastack {

platform::net::IpAddr from_wire(const brastack::wire::ip::Address& address) noexcept {
  if (address.is_ipv4()) return platform::net::IpAddr::v4(address.ipv4().octets);
  return platform::net::IpAddr::v6(address.ipv6().octets);
}

brastack::wire::ip::Address to_wire(const platform::net::IpAddr& address) noexcept {
  return brastack::wire::ip::Address::from_bytes(address.bytes());
}

brastack::wire::ip::Endpoint to_wire(const SocketAddress& address) noexcept {
  return {to_wire(address.ip), address.port};
}

}  // namespace netstack_brastack
