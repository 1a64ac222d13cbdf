#pragma once
// KMVP packet batches: one to thirty-two whole IP packets per mesh payload. Decoding copies
// nothing and allocates nothing: the packets are views of the received payload.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "mesh_vpn/error.hpp"
#include "platform/bytes.hpp"

namespace mesh_vpn::protocol {

inline constexpr std::size_t BATCH_PACKETS_MAX = 32;
inline constexpr std::size_t PACKET_MIN_BYTES = 20;
inline constexpr std::size_t PACKET_MAX_BYTES = 1500;
inline constexpr std::size_t BATCH_PAYLOAD_MAX_BYTES = 49'152;
inline constexpr std::size_t BATCH_BUFFER_MIN_BYTES = 8;
inline constexpr std::size_t BATCH_BUFFER_MAX_BYTES = 65'536;

// The packets of a decoded batch, in batch order; each views the payload it came from and is
// valid as long as that payload is.
class PacketViews {
 public:
  // The places past size() are left unwritten: a decoded batch fills only what it holds.
  PacketViews() noexcept {}  // NOLINT(modernize-use-equals-default)
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  platform::ByteView operator[](std::size_t index) const { return packets_[index]; }
  const platform::ByteView* begin() const { return packets_.data(); }
  const platform::ByteView* end() const { return packets_.data() + count_; }
  void push_back(platform::ByteView packet) { std::construct_at(&packets_[count_++], packet); }

 private:
  union {
    std::array<platform::ByteView, BATCH_PACKETS_MAX> packets_;
  };
  std::size_t count_ = 0;
};

// The finished buffer, exactly as long as the batch.
VpnResult<std::vector<std::uint8_t>> encode(std::span<const std::vector<std::uint8_t>> packets);
VpnResult<PacketViews> decode(platform::ByteView bytes);

}  // namespace mesh_vpn::protocol
