#include "veltra_proto/token/socket_address.hpp"

#include <arpa/inet.h>

namespace veltra_proto {

std::string to_string(const IpAddress& ip) {
  char text[INET6_ADDRSTRLEN] = {};
  if (const auto* v4 = std::get_if<IpAddress::V4>(&ip.octets)) {
    inet_ntop(AF_INET, v4->data(), text, sizeof text);
  } else {
    inet_ntop(AF_INET6, std::get<IpAddress::V6>(ip.octets).data(), text, sizeof text);
  }
  return text;
}

std::string to_string(const SocketAddress& address) {
  const std::string ip = to_string(address.ip);
  return (address.ip.is_v4() ? ip : "[" + ip + "]") + ":" + std::to_string(address.port);
}

}  // namespace veltra_proto
