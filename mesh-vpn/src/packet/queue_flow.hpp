#pragma once
// The flow a packet belongs to in the outbound queue: its addresses and, where the headers
// let them be read, its protocol and ports. A plain value, compared and hashed by value.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "platform/net/ip.hpp"
#include "platform/seeded_hash.hpp"

namespace mesh_vpn::packet::queue_flow {

using PortPair = std::pair<std::uint16_t, std::uint16_t>;  // (source, destination), host order

struct QueueFlow {
  platform::net::IpAddr source;
  platform::net::IpAddr destination;
  std::optional<std::uint8_t> protocol;  // absent when the header cannot be located
  std::optional<PortPair> ports;         // absent unless the transport header is complete

  // What the hash reads: source, destination (family, then 16 octets each), protocol and
  // ports (each a presence byte, then the value in network order).
  static constexpr std::size_t KEY_BYTES = 2 * 17 + 2 + 5;
  std::array<std::uint8_t, KEY_BYTES> key_bytes() const noexcept;

  friend bool operator==(const QueueFlow&, const QueueFlow&) = default;
};

// A keyed hash for tables whose keys devices choose (platform::SeededHash over key_bytes).
class QueueFlowHash {
 public:
  std::size_t operator()(const QueueFlow& flow) const noexcept { return hash_(flow.key_bytes()); }

 private:
  platform::SeededHash hash_;
};

}  // namespace mesh_vpn::packet::queue_flow
