#pragma once
// One protected QUIC packet built in place in the outgoing datagram buffer: the header is
// encoded first, the caller writes frames straight behind it, and finishing pads the
// packet, leaves room for the AEAD tag, fills the long header's length, seals the payload
// and masks the header. Several finished packets may share one datagram.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "veltra_proto/crypto/keys.hpp"
#include "veltra_proto/packet/header.hpp"

namespace veltra_proto::connection::packet_builder {

inline constexpr std::string_view LOG_TARGET = "veltra_proto::connection::packet_builder";
// Client Initials, ack-eliciting Initials and datagrams with path probes are padded to this
// size (RFC 9000 §14.1, §8.2.1); a loss probe is never larger.
inline constexpr std::uint16_t MIN_INITIAL_SIZE = 1200;

// What begin() needs besides the buffer.
struct PacketStart {
  // The header with its truncated packet number.
  Header header;
  std::uint64_t full_number = 0;
  SpaceId space = SpaceId::Initial;
  // Offset the whole buffer may reach (the tag included).
  std::size_t buffer_capacity = 0;
  // Where the current datagram begins.
  std::size_t datagram_start = 0;
  bool ack_eliciting = false;
  // Header-protection sample size and AEAD tag length of the keys that will seal it.
  std::size_t sample_size = 0;
  std::size_t tag_len = 0;
  // RFC 9287: clear the fixed bit of this packet.
  bool clear_fixed_bit = false;
};

struct SealedPacket {
  std::size_t len = 0;
  bool padded = false;
};

struct PacketBuilder {
  // Encodes the header at the end of buffer and sets the payload bounds.
  static PacketBuilder begin(const PacketStart& start, std::vector<std::uint8_t>& buffer);

  // The datagram, tag included, must reach min_size bytes.
  void pad_to(std::uint16_t min_size);

  // Pads the payload to fill_floor with PADDING, appends room for the tag, and seals the
  // packet with the given keys.
  SealedPacket seal(std::vector<std::uint8_t>& buffer, const crypto::PacketKey& packet_key,
                    const crypto::HeaderKey& header_key) const;

  // Offset in the buffer where the current datagram begins.
  std::size_t datagram_offset = 0;
  SpaceId space = SpaceId::Initial;
  packet::HeaderEncoding header_encoding;
  std::uint64_t full_number = 0;
  // A short-header packet runs to the end of its datagram: nothing may follow it.
  bool is_short_header = false;
  // The payload reaches this offset before the tag is appended.
  std::size_t fill_floor = 0;
  // The payload stays below this offset: buffer capacity less the tag.
  std::size_t fill_limit = 0;
  std::size_t tag_len = 0;
  bool ack_eliciting = false;
};

}  // namespace veltra_proto::connection::packet_builder
