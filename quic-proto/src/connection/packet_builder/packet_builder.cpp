/*
 * Builds one packet inside a buffer that may already hold earlier packets of the datagram. begin
 * writes the header and sets two bounds, the length to reach before sealing and the length at
 * which frames must stop so that the tag still fits. The caller then appends frames and may raise
 * the lower bound with pad_to, and seal pads, adds the tag and encrypts. The bounds are offsets
 * into the whole buffer, not into the packet.
 */
#include "veltra_proto/connection/packet_builder/packet_builder.hpp"

#include <algorithm>
#include <cassert>
#include <string>

#include "packet/seal.hpp"
#include "platform/log.hpp"

namespace veltra_proto::connection::packet_builder {

PacketBuilder PacketBuilder::begin(const PacketStart& start, std::vector<std::uint8_t>& buffer) {
  PacketBuilder builder;
  builder.datagram_offset = start.datagram_start;
  builder.space = start.space;
  builder.full_number = start.full_number;
  builder.is_short_header = start.header.is_short();
  builder.tag_len = start.tag_len;
  builder.ack_eliciting = start.ack_eliciting;
  builder.header_encoding = start.header.encode(buffer);
  assert(builder.header_encoding.pn.has_value());
  // The XOR flips the bit, so it relies on the encoder having set it. It must happen before seal,
  // because the header is authenticated with the payload.
  if (start.clear_fixed_bit) buffer[builder.header_encoding.start] ^= packet::FIXED_BIT;

  const std::size_t pn_len = builder.header_encoding.pn->len;
  // Packet number, payload and tag together reach 4 bytes past the header-protection
  // sample (RFC 9001 §5.4.2).
  const std::size_t sample_need = start.sample_size + 4;
  // With a 16-byte sample, a 16-byte tag and a 2-byte packet number, 20 - 2 - 16 leaves 2 bytes of
  // payload to fill; with a 4-byte number nothing is needed.
  const std::size_t sample_floor =
      buffer.size() + (sample_need > pn_len + start.tag_len ? sample_need - pn_len - start.tag_len : 0);
  // No packet is shorter than a stateless reset could be (RFC 9000 §10.3).
  const std::size_t reset_floor = builder.header_encoding.start + start.header.dst_cid().size() + 6;
  builder.fill_floor = std::max(sample_floor, reset_floor);
  // The subtraction is unsigned, so the capacity must be at least the tag length.
  builder.fill_limit = start.buffer_capacity - start.tag_len;
  return builder;
}

// min_size includes the tag, which seal adds after padding. For a datagram at offset 0, a minimum
// of 1200 and a 16-byte tag give a floor of 1184. The floor only ever rises.
void PacketBuilder::pad_to(std::uint16_t min_size) {
  const std::size_t target = datagram_offset + min_size;
  if (target > tag_len) fill_floor = std::max(fill_floor, target - tag_len);
}

SealedPacket PacketBuilder::seal(std::vector<std::uint8_t>& buffer, const crypto::PacketKey& packet_key,
                                 const crypto::HeaderKey& header_key) const {
  const bool padded = buffer.size() < fill_floor;
  if (padded) {
    VLOG_TRACE(LOG_TARGET, "PADDING * " + std::to_string(fill_floor - buffer.size()));
    // A zero byte is a whole PADDING frame, so zero fill is valid payload.
    buffer.resize(fill_floor, 0);
  }
  buffer.resize(buffer.size() + tag_len, 0);
  packet::seal_packet(buffer, header_encoding, full_number, packet_key, header_key);
  // Measured from this packet's header, so earlier packets in the datagram are not counted.
  return SealedPacket{buffer.size() - header_encoding.start, padded};
}

}  // namespace veltra_proto::connection::packet_builder
