// Packet batches arrive from every admitted device, many per second.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mesh_vpn/protocol.hpp"
#include "mesh_vpn/schema/packet_batch_generated.h"

namespace kmvp_batch_fuzz {

// Whether the plain FlatBuffers verifier accepts the bytes, checked in an aligned copy.
bool flatbuffers_accepts(const std::uint8_t* data, std::size_t size) {
  struct alignas(16) Block {
    std::uint8_t bytes[16];
  };
  const auto copy = std::make_unique<Block[]>(size / sizeof(Block) + 1);
  std::memcpy(copy.get(), data, size);
  flatbuffers::Verifier verifier(reinterpret_cast<const std::uint8_t*>(copy.get()), size, 4,
                                 mesh_vpn::protocol::BATCH_PACKETS_MAX + 1);
  return verifier.VerifyBuffer<korvanemesh::vpn::PacketBatch>(nullptr);
}

}  // namespace kmvp_batch_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const platform::ByteView bytes(data, size);
  auto views = mesh_vpn::protocol::decode(bytes);
  // The batch's own verifier, which reads the bytes where they lie, refuses exactly what the
  // FlatBuffers verifier refuses.
  if (size >= mesh_vpn::protocol::BATCH_BUFFER_MIN_BYTES && size <= mesh_vpn::protocol::BATCH_BUFFER_MAX_BYTES &&
      std::memcmp(data + 4, "KMVP", 4) == 0) {
    const bool malformed = !views && to_string(views.error()).find("malformed VPN batch") != std::string::npos;
    if (malformed == kmvp_batch_fuzz::flatbuffers_accepts(data, size)) __builtin_trap();
  }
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
