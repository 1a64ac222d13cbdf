#include "mesh_vpn/protocol.hpp"

#include <cstring>

#include <flatbuffers/flatbuffers.h>

#include "mesh_vpn/schema/packet_batch_generated.h"
#include "platform/flatbuffers_verifier.hpp"

namespace mesh_vpn::protocol {

namespace {

namespace wire = ::korvanemesh::vpn;

constexpr std::string_view BATCH_IDENTIFIER = "KMVP";
constexpr std::uint32_t BATCH_VERIFIER_MAX_DEPTH = 4;
constexpr std::uint32_t BATCH_VERIFIER_MAX_TABLES = BATCH_PACKETS_MAX + 1;  // with the root
constexpr std::size_t ENCODE_BYTES_PER_PACKET = 32;
constexpr std::size_t ENCODE_BYTES_FIXED = 64;

VpnError batch_error(std::string text) { return VpnError::protocol(std::move(text)); }

VpnError packet_length_error(std::size_t length) {
  return batch_error("VPN packet length " + std::to_string(length) + " is invalid");
}

VpnError packet_count_error() {
  return batch_error("VPN batch must contain 1-" + std::to_string(BATCH_PACKETS_MAX) + " packets");
}

// The builder's memory is one std::vector, so the finished batch leaves in it without a copy
// into a second buffer.
class BatchAllocator final : public flatbuffers::Allocator {
 public:
  std::uint8_t* allocate(std::size_t size) override {
    storage_.resize(size);
    return storage_.data();
  }
  void deallocate(std::uint8_t*, std::size_t) override {}
  std::uint8_t* reallocate_downward(std::uint8_t* old_p, std::size_t old_size, std::size_t new_size,
                                    std::size_t in_use_back, std::size_t in_use_front) override {
    std::vector<std::uint8_t> grown(new_size);
    std::memcpy(grown.data() + new_size - in_use_back, old_p + old_size - in_use_back, in_use_back);
    std::memcpy(grown.data(), old_p, in_use_front);
    storage_.swap(grown);
    return storage_.data();
  }
  // The storage with `finished` (bytes inside it) moved to its start and cut to their length.
  std::vector<std::uint8_t> take(const std::uint8_t* finished, std::size_t size) {
    std::memmove(storage_.data(), finished, size);
    storage_.resize(size);
    return std::move(storage_);
  }

 private:
  std::vector<std::uint8_t> storage_;
};

bool has_batch_identifier(platform::ByteView bytes) {
  return std::memcmp(bytes.data() + 4, BATCH_IDENTIFIER.data(), BATCH_IDENTIFIER.size()) == 0;
}

}  // namespace

VpnResult<std::vector<std::uint8_t>> encode(std::span<const std::vector<std::uint8_t>> packets) {
  if (packets.empty() || packets.size() > BATCH_PACKETS_MAX) return std::unexpected(packet_count_error());
  std::size_t total = 0;
  for (const auto& packet : packets) {
    if (packet.size() < PACKET_MIN_BYTES || packet.size() > PACKET_MAX_BYTES) {
      return std::unexpected(packet_length_error(packet.size()));
    }
    total += packet.size();
    if (total > BATCH_PAYLOAD_MAX_BYTES) return std::unexpected(batch_error("VPN batch payload exceeds hard limit"));
  }
  const std::size_t capacity = ENCODE_BYTES_PER_PACKET * packets.size() + total + ENCODE_BYTES_FIXED;
  if (capacity > BATCH_BUFFER_MAX_BYTES) return std::unexpected(batch_error("encoded VPN batch exceeds hard limit"));

  BatchAllocator allocator;
  flatbuffers::FlatBufferBuilder builder(capacity, &allocator);
  std::array<flatbuffers::Offset<wire::IpPacket>, BATCH_PACKETS_MAX> tables;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const auto data = builder.CreateVector(packets[i].data(), packets[i].size());
    tables[i] = wire::CreateIpPacket(builder, data);
  }
  const auto vector = builder.CreateVector(tables.data(), packets.size());
  builder.Finish(wire::CreatePacketBatch(builder, vector), wire::PacketBatchIdentifier());
  if (builder.GetSize() > BATCH_BUFFER_MAX_BYTES) {
    return std::unexpected(batch_error("encoded VPN batch exceeds hard limit"));
  }
  const std::uint8_t* finished = builder.GetBufferPointer();
  const std::size_t size = builder.GetSize();
  return allocator.take(finished, size);
}

VpnResult<PacketViews> decode(platform::ByteView bytes) {
  if (bytes.size() < BATCH_BUFFER_MIN_BYTES || bytes.size() > BATCH_BUFFER_MAX_BYTES || !has_batch_identifier(bytes)) {
    return std::unexpected(batch_error("invalid or oversized VPN batch"));
  }
  auto verified = platform::verify_buffer<wire::PacketBatch>(
      bytes, {.max_bytes = BATCH_BUFFER_MAX_BYTES, .max_depth = BATCH_VERIFIER_MAX_DEPTH,
              .max_tables = BATCH_VERIFIER_MAX_TABLES});
  if (!verified) return std::unexpected(batch_error("malformed VPN batch: " + std::string(platform::to_string(verified.error()))));
  const auto* packets = (*verified)->packets();
  if (packets->size() == 0 || packets->size() > BATCH_PACKETS_MAX) return std::unexpected(packet_count_error());
  // The verifier reads a misaligned payload from an aligned copy; the views point into the
  // payload itself, at the same offsets.
  const std::uint8_t* verified_start = verified->bytes().data();
  PacketViews views;
  std::size_t total = 0;
  for (const wire::IpPacket* packet : *packets) {
    const auto* data = packet->data();
    if (data->size() < PACKET_MIN_BYTES || data->size() > PACKET_MAX_BYTES) {
      return std::unexpected(packet_length_error(data->size()));
    }
    total += data->size();
    if (total > BATCH_PAYLOAD_MAX_BYTES) return std::unexpected(batch_error("VPN batch payload exceeds hard limit"));
    views.push_back(bytes.subspan(static_cast<std::size_t>(data->data() - verified_start), data->size()));
  }
  return views;
}

}  // namespace mesh_vpn::protocol
