#pragma once
// Complete QUIC packet headers (RFC 9000 §17) and their encoding.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/bytes.hpp"
#include "veltra_proto/connection_id.hpp"
#include "veltra_proto/packet/packet_number.hpp"

namespace veltra_proto::packet {

// A packet-number space; indexes a connection's three spaces.
enum class SpaceId : std::uint8_t { Initial = 0, Handshake = 1, Data = 2 };
inline constexpr std::size_t SPACE_COUNT = 3;

// "Initial", "Handshake" or "Data".
std::string_view debug_name(SpaceId space);
std::ostream& operator<<(std::ostream& out, SpaceId space);

// A long-header packet that is neither Initial nor Retry.
enum class LongHeaderType : std::uint8_t { ZeroRtt, Handshake };

// First-byte bits (RFC 9000 §17.2, §17.3).
inline constexpr std::uint8_t LONG_HEADER_FORM = 0x80;
inline constexpr std::uint8_t FIXED_BIT = 0x40;
inline constexpr std::uint8_t SPIN_BIT = 0x20;
inline constexpr std::uint8_t KEY_PHASE_BIT = 0x04;
inline constexpr std::uint8_t LONG_RESERVED_BITS = 0x0c;
inline constexpr std::uint8_t SHORT_RESERVED_BITS = 0x18;

struct InitialHeader {
  ConnectionId dst_cid;
  ConnectionId src_cid;
  platform::Bytes token;
  PacketNumber number;
  std::uint32_t version = 0;
  friend bool operator==(const InitialHeader&, const InitialHeader&) = default;
};

struct LongHeader {
  LongHeaderType ty = LongHeaderType::Handshake;
  ConnectionId dst_cid;
  ConnectionId src_cid;
  PacketNumber number;
  std::uint32_t version = 0;
  friend bool operator==(const LongHeader&, const LongHeader&) = default;
};

struct RetryHeader {
  ConnectionId dst_cid;
  ConnectionId src_cid;
  std::uint32_t version = 0;
  friend bool operator==(const RetryHeader&, const RetryHeader&) = default;
};

struct ShortHeader {
  bool spin = false;
  bool key_phase = false;
  ConnectionId dst_cid;
  PacketNumber number;
  friend bool operator==(const ShortHeader&, const ShortHeader&) = default;
};

struct VersionNegotiateHeader {
  std::uint8_t random = 0;  // 7 bits
  ConnectionId dst_cid;
  ConnectionId src_cid;
  friend bool operator==(const VersionNegotiateHeader&, const VersionNegotiateHeader&) = default;
};

// Where the parts a packet finisher needs lie in an encoded header.
struct HeaderEncoding {
  struct PacketNumberPart {
    std::size_t len = 0;
    // Initial and long headers carry a two-byte length field just before the packet number.
    bool has_length_field = false;
  };
  // Offset of the header in the output buffer.
  std::size_t start = 0;
  std::size_t header_len = 0;
  // Absent for Retry and Version Negotiation.
  std::optional<PacketNumberPart> pn;
};

using HeaderVariant = std::variant<InitialHeader, LongHeader, RetryHeader, ShortHeader, VersionNegotiateHeader>;

class Header : public HeaderVariant {
 public:
  using HeaderVariant::HeaderVariant;

  // Appends the header with reserved bits clear and a zero length placeholder.
  HeaderEncoding encode(std::vector<std::uint8_t>& out) const;

  // Carries a packet number (everything but Retry and Version Negotiation).
  bool is_protected() const;
  SpaceId space() const;
  bool key_phase() const;
  bool is_short() const { return std::holds_alternative<ShortHeader>(*this); }
  bool is_0rtt() const;
  const ConnectionId& dst_cid() const;
  std::optional<PacketNumber> number() const;

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(static_cast<const HeaderVariant*>(this));
  }
  friend bool operator==(const Header& a, const Header& b) {
    return static_cast<const HeaderVariant&>(a) == static_cast<const HeaderVariant&>(b);
  }
};

// Writes the length field of a finished long-header packet: the bytes after the field
// (packet number, payload and tag), which must be below 16384, as a two-byte varint.
void set_payload_length(platform::MutableByteView packet, const HeaderEncoding& encoding);

}  // namespace veltra_proto::packet

namespace veltra_proto {
using packet::Header;
using packet::PacketNumber;
using packet::SpaceId;
}  // namespace veltra_proto
