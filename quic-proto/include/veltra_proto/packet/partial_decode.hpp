#pragma once
// Two-stage decoding of received packets: PartialDecode reads what header protection
// leaves readable and splits off coalesced packets; finish() removes header protection
// with the key of the packet's space and yields a Packet ready for decryption.

#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "veltra_proto/bytes_mut.hpp"
#include "veltra_proto/crypto/keys.hpp"
#include "veltra_proto/packet/header.hpp"

namespace veltra_proto::packet {

struct UnsupportedVersion {
  ConnectionId src_cid;
  ConnectionId dst_cid;
  std::uint32_t version = 0;
  friend bool operator==(const UnsupportedVersion&, const UnsupportedVersion&) = default;
};

struct InvalidHeader {
  std::string_view message;
  friend bool operator==(const InvalidHeader&, const InvalidHeader&) = default;
};

using PacketDecodeError = std::variant<UnsupportedVersion, InvalidHeader>;

// "unsupported version abc" or "invalid header: " and the message.
std::string to_string(const PacketDecodeError& error);
std::ostream& operator<<(std::ostream& out, const PacketDecodeError& error);

inline constexpr std::string_view UNEXPECTED_END_OF_PACKET = "unexpected end of packet";
inline constexpr std::string_view FIXED_BIT_UNSET = "fixed bit unset";
inline constexpr std::string_view PACKET_TOO_SMALL = "packet too small";
inline constexpr std::string_view MALFORMED_CID = "malformed cid";
inline constexpr std::string_view TOKEN_OUT_OF_BOUNDS = "token out of bounds";
inline constexpr std::string_view TOO_SHORT_FOR_PAYLOAD_LENGTH = "packet too short to contain payload length";
inline constexpr std::string_view TOO_SHORT_FOR_SAMPLE = "packet too short to extract header protection sample";

// The length of the local connection ids, which short headers carry without a length.
struct FixedLengthConnectionIdParser {
  std::size_t len = 0;  // at most 20
};

// What can be read before header protection is removed.
struct SealedInitial {
  ConnectionId dst_cid;
  ConnectionId src_cid;
  std::size_t token_start = 0;
  std::size_t token_end = 0;
  std::uint64_t payload_len = 0;
  std::uint32_t version = 0;
};
struct SealedLong {
  LongHeaderType ty = LongHeaderType::Handshake;
  ConnectionId dst_cid;
  ConnectionId src_cid;
  std::uint64_t payload_len = 0;
  std::uint32_t version = 0;
};
struct SealedRetry {
  ConnectionId dst_cid;
  ConnectionId src_cid;
  std::uint32_t version = 0;
};
struct SealedShort {
  std::uint8_t first = 0;  // still masked
  bool spin = false;
  ConnectionId dst_cid;
};
struct SealedVersionNegotiate {
  std::uint8_t random = 0;
  ConnectionId dst_cid;
  ConnectionId src_cid;
};
using SealedHeader = std::variant<SealedInitial, SealedLong, SealedRetry, SealedShort, SealedVersionNegotiate>;

// A packet with header protection removed and its payload still encrypted.
struct Packet {
  Header header;
  // The header bytes as unmasked: the associated data of body decryption.
  platform::Bytes header_data;
  BytesMut payload;

  // The reserved bits of the first byte are clear (checked after decryption).
  bool reserved_bits_valid() const;
};

class PartialDecode {
 public:
  struct Decoded;

  // Takes the bytes of a datagram (or the rest of one). On success also returns the bytes
  // of the packets coalesced behind this one, if any.
  static std::expected<Decoded, PacketDecodeError> decode(BytesMut bytes, FixedLengthConnectionIdParser cid_parser,
                                                          std::span<const std::uint32_t> supported_versions,
                                                          bool grease_quic_bit);

  // Removes header protection with key (required for every protected packet, absent for
  // Retry and Version Negotiation) and reads the packet number.
  std::expected<Packet, PacketDecodeError> finish(const crypto::HeaderKey* key) &&;

  // The packet-number space, absent for Retry and Version Negotiation.
  std::optional<SpaceId> space() const;
  bool is_0rtt() const;
  bool is_initial() const { return std::holds_alternative<SealedInitial>(plain_); }
  bool has_long_header() const { return !std::holds_alternative<SealedShort>(plain_); }
  const ConnectionId& dst_cid() const;
  const SealedHeader& sealed() const { return plain_; }
  platform::ByteView data() const { return buf_.view(); }
  std::size_t len() const { return buf_.size(); }

  // A copy with a buffer of its own.
  friend PartialDecode deep_copy(const PartialDecode& decode) {
    return PartialDecode(decode.plain_, BytesMut::copy_from(decode.buf_.view()), decode.pn_offset_);
  }

 private:
  PartialDecode(SealedHeader plain, BytesMut buf, std::size_t pn_offset)
      : plain_(std::move(plain)), buf_(std::move(buf)), pn_offset_(pn_offset) {}

  // Unmasks the first byte and packet number in place and reads the number.
  std::expected<PacketNumber, PacketDecodeError> decrypt_header(const crypto::HeaderKey& key);

  SealedHeader plain_;
  BytesMut buf_;
  // Where the unprotected part ends: the packet number for protected packets.
  std::size_t pn_offset_;
};

struct PartialDecode::Decoded {
  PartialDecode packet;
  std::optional<BytesMut> rest;
};

}  // namespace veltra_proto::packet

namespace veltra_proto {
using packet::PartialDecode;
}  // namespace veltra_proto
