#pragma once
// The node record of the relay graph: one known identity (a relay or an end identity),
// where it can be reached and what kind of node it is.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.hpp"

namespace relay_lib::dht::routing {

inline constexpr std::uint8_t CLIENT_NODE = 0;
inline constexpr std::uint8_t RELAY_NODE = 1;

// The address of a node that has none to offer.
inline constexpr std::string_view UNSPECIFIED_ADDRESS = "0.0.0.0";

struct Node {
  std::string id;       // identity text; also the node's key in the graph
  std::string address;  // IP literal, host name, UNSPECIFIED_ADDRESS, or empty
  std::optional<std::string> hostname;
  std::uint64_t last_seen = 0;  // Unix seconds when the record was built
  std::uint16_t port = 0;
  bool relay = false;             // node_type == RELAY_NODE
  std::uint8_t node_type = CLIENT_NODE;  // every value but RELAY_NODE counts as not a relay

  // A fresh record without host name, stamped with the clock's wall time (0 before 1970).
  static Node create(std::string id, std::string address, std::uint16_t port, std::uint8_t node_type,
                     const platform::Clock& clock = platform::system_clock());

  bool operator==(const Node&) const = default;
};

// True for an IPv4 or IPv6 literal (no brackets, no port).
bool is_ip_literal(std::string_view text);

}  // namespace relay_lib::dht::routing
