// Packet batches arrive from every admitted device, many per second.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "mesh_vpn/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const platform::ByteView bytes(data, size);
  auto views = mesh_vpn::protocol::decode(bytes);
  if (!views) return 0;
  std::vector<std::vector<std::uint8_t>> packets;
  for (const platform::ByteView packet : *views) {
    // Every view lies inside the payload.
    if (packet.data() < bytes.data() || packet.data() + packet.size() > bytes.data() + bytes.size()) __builtin_trap();
    packets.emplace_back(packet.begin(), packet.end());
  }
  auto encoded = mesh_vpn::protocol::encode(packets);
  if (!encoded) __builtin_trap();
  auto again = mesh_vpn::protocol::decode(*encoded);
  if (!again || again->size() != packets.size()) __builtin_trap();
  return 0;
}
