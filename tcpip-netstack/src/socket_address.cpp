#include "netstack_brastack/socket_address.hpp"

namespace netstack_brastack {

std::string SocketAddress::to_string() const {
  if (address.is_ipv4()) return address.to_string() + ":" + std::to_string(port);
  return "[" + address.to_string() + "]:" + std::to_string(port);
}

}  // namespace netstack_brastack
