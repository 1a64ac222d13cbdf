#include "relay_lib/dht/routing.hpp"

#include <chrono>

#include "platform/net/ip.hpp"

namespace relay_lib::dht::routing {

Node Node::create(std::string id, std::string address, std::uint16_t port, std::uint8_t node_type,
                  const platform::Clock& clock) {
  const auto since_epoch = clock.system_now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  Node node;
  node.id = std::move(id);
  node.address = std::move(address);
  node.last_seen = seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
  node.port = port;
  node.node_type = node_type;
  node.relay = node_type == RELAY_NODE;
  return node;
}

bool is_ip_literal(std::string_view text) {
  return platform::net::parse_ip(text).has_value();
}

}  // namespace relay_lib::dht::routing
