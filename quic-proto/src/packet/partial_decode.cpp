#include "overloaded.hpp"
#include "veltra_proto/packet/partial_decode.hpp"

#include <algorithm>
#include <cassert>
#include <cstdio>

namespace veltra_proto::packet {
namespace {

std::unexpected<PacketDecodeError> invalid(std::string_view message) {
  return std::unexpected(PacketDecodeError(InvalidHeader{message}));
}

std::optional<ConnectionId> read_cid(Cursor& cursor) {
  auto len = cursor.get_u8();
  if (!len || *len > ConnectionId::MAX_SIZE || *len > cursor.remaining()) return std::nullopt;
  return ConnectionId::from_buf(cursor, *len);
}

}  // namespace

std::string to_string(const PacketDecodeError& error) {
  return std::visit(Overloaded{[](const UnsupportedVersion& e) {
                                 char buffer[16];
                                 std::snprintf(buffer, sizeof buffer, "%x", e.version);
                                 return "unsupported version " + std::string(buffer);
                               },
                               [](const InvalidHeader& e) { return "invalid header: " + std::string(e.message); }},
                    error);
}

std::ostream& operator<<(std::ostream& out, const PacketDecodeError& error) { return out << to_string(error); }

bool Packet::reserved_bits_valid() const {
  if (header_data.empty()) return false;
  std::uint8_t mask = header.is_short() ? SHORT_RESERVED_BITS : LONG_RESERVED_BITS;
  return (header_data[0] & mask) == 0;
}

std::expected<PartialDecode::Decoded, PacketDecodeError> PartialDecode::decode(
    BytesMut bytes, FixedLengthConnectionIdParser cid_parser, std::span<const std::uint32_t> supported_versions,
    bool grease_quic_bit) {
  Cursor cursor(bytes.view());
  auto first = cursor.get_u8();
  if (!first) return invalid(UNEXPECTED_END_OF_PACKET);
  // Version Negotiation leaves every bit of the first byte but the form bit arbitrary
  // (RFC 9000 §17.2.1), so it is recognised by its version before the fixed bit is read.
  bool version_negotiation = (*first & LONG_HEADER_FORM) != 0 && bytes.size() >= 5 && bytes[1] == 0 &&
                             bytes[2] == 0 && bytes[3] == 0 && bytes[4] == 0;
  if (!grease_quic_bit && !version_negotiation && (*first & FIXED_BIT) == 0) return invalid(FIXED_BIT_UNSET);

  if ((*first & LONG_HEADER_FORM) == 0) {
    if (cursor.remaining() < cid_parser.len) return invalid(PACKET_TOO_SMALL);
    ConnectionId dst = ConnectionId::from_buf(cursor, cid_parser.len);
    SealedShort sealed{*first, (*first & SPIN_BIT) != 0, dst};
    std::size_t pn_offset = cursor.position();
    return Decoded{PartialDecode(sealed, std::move(bytes), pn_offset), std::nullopt};
  }

  if (bytes.size() < 5) return invalid(UNEXPECTED_END_OF_PACKET);
  std::uint32_t version = *cursor.get_u32();
  auto dst = read_cid(cursor);
  if (!dst) return invalid(MALFORMED_CID);
  auto src = read_cid(cursor);
  if (!src) return invalid(MALFORMED_CID);

  if (version == 0) {
    SealedVersionNegotiate sealed{static_cast<std::uint8_t>(*first & 0x7f), *dst, *src};
    std::size_t end = cursor.position();
    return Decoded{PartialDecode(sealed, std::move(bytes), end), std::nullopt};
  }
  if (std::ranges::find(supported_versions, version) == supported_versions.end()) {
    return std::unexpected(PacketDecodeError(UnsupportedVersion{*src, *dst, version}));
  }

  SealedHeader sealed;
  std::uint64_t payload_len = 0;
  switch ((*first >> 4) & 3) {
    case 0: {
      auto token_len = cursor.get_var();
      if (!token_len) return invalid(UNEXPECTED_END_OF_PACKET);
      if (*token_len > cursor.remaining()) return invalid(TOKEN_OUT_OF_BOUNDS);
      std::size_t token_start = cursor.position();
      cursor.advance(static_cast<std::size_t>(*token_len));
      auto len = cursor.get_var();
      if (!len) return invalid(UNEXPECTED_END_OF_PACKET);
      payload_len = *len;
      sealed = SealedInitial{*dst, *src, token_start, token_start + static_cast<std::size_t>(*token_len),
                             payload_len, version};
      break;
    }
    case 1:
    case 2: {
      auto len = cursor.get_var();
      if (!len) return invalid(UNEXPECTED_END_OF_PACKET);
      payload_len = *len;
      LongHeaderType ty = ((*first >> 4) & 3) == 1 ? LongHeaderType::ZeroRtt : LongHeaderType::Handshake;
      sealed = SealedLong{ty, *dst, *src, payload_len, version};
      break;
    }
    default: {
      std::size_t end = cursor.position();
      return Decoded{PartialDecode(SealedRetry{*dst, *src, version}, std::move(bytes), end), std::nullopt};
    }
  }

  // The length covers the packet number and the payload (RFC 9000 §17.2).
  if (payload_len > cursor.remaining()) return invalid(TOO_SHORT_FOR_PAYLOAD_LENGTH);
  std::size_t pn_offset = cursor.position();
  std::size_t packet_end = pn_offset + static_cast<std::size_t>(payload_len);
  std::optional<BytesMut> rest;
  if (packet_end < bytes.size()) rest = bytes.split_off(packet_end);
  return Decoded{PartialDecode(std::move(sealed), std::move(bytes), pn_offset), std::move(rest)};
}

std::optional<SpaceId> PartialDecode::space() const {
  return std::visit(Overloaded{[](const SealedInitial&) -> std::optional<SpaceId> { return SpaceId::Initial; },
                               [](const SealedLong& h) -> std::optional<SpaceId> {
                                 return h.ty == LongHeaderType::Handshake ? SpaceId::Handshake : SpaceId::Data;
                               },
                               [](const SealedShort&) -> std::optional<SpaceId> { return SpaceId::Data; },
                               [](const auto&) -> std::optional<SpaceId> { return std::nullopt; }},
                    plain_);
}

bool PartialDecode::is_0rtt() const {
  const auto* h = std::get_if<SealedLong>(&plain_);
  return h != nullptr && h->ty == LongHeaderType::ZeroRtt;
}

const ConnectionId& PartialDecode::dst_cid() const {
  return std::visit([](const auto& h) -> const ConnectionId& { return h.dst_cid; }, plain_);
}

std::expected<PacketNumber, PacketDecodeError> PartialDecode::decrypt_header(const crypto::HeaderKey& key) {
  // The check also guarantees four bytes after the packet-number offset.
  if (buf_.size() < pn_offset_ + 4 + key.sample_size()) return invalid(TOO_SHORT_FOR_SAMPLE);
  key.decrypt(pn_offset_, buf_.mut_view());
  std::size_t pn_len = (buf_[0] & 0x03) + 1;
  Cursor cursor(buf_.view());
  cursor.advance(pn_offset_);
  auto number = PacketNumber::decode(pn_len, cursor);
  if (!number) return invalid(UNEXPECTED_END_OF_PACKET);
  return *number;
}

std::expected<Packet, PacketDecodeError> PartialDecode::finish(const crypto::HeaderKey* key) && {
  auto split = [this](std::size_t header_len) {
    BytesMut header = buf_.split_to(header_len);
    return std::pair<platform::Bytes, BytesMut>(std::move(header).freeze(), std::move(buf_));
  };
  auto unprotect = [&]() -> std::expected<PacketNumber, PacketDecodeError> {
    // Callers drop protected packets for which they have no key before getting here; a
    // caller that does not is caught in debug builds and refused in release builds.
    assert(key != nullptr);
    if (key == nullptr) return invalid(UNEXPECTED_END_OF_PACKET);
    return decrypt_header(*key);
  };

  return std::visit(
      Overloaded{
          [&](SealedInitial& h) -> std::expected<Packet, PacketDecodeError> {
            auto number = unprotect();
            if (!number) return std::unexpected(number.error());
            auto [header_data, payload] = split(pn_offset_ + number->len());
            platform::Bytes token = header_data.slice(h.token_start, h.token_end - h.token_start).value_or(platform::Bytes{});
            return Packet{InitialHeader{h.dst_cid, h.src_cid, std::move(token), *number, h.version},
                          std::move(header_data), std::move(payload)};
          },
          [&](SealedLong& h) -> std::expected<Packet, PacketDecodeError> {
            auto number = unprotect();
            if (!number) return std::unexpected(number.error());
            auto [header_data, payload] = split(pn_offset_ + number->len());
            return Packet{LongHeader{h.ty, h.dst_cid, h.src_cid, *number, h.version}, std::move(header_data),
                          std::move(payload)};
          },
          [&](SealedShort& h) -> std::expected<Packet, PacketDecodeError> {
            auto number = unprotect();
            if (!number) return std::unexpected(number.error());
            bool key_phase = (buf_[0] & KEY_PHASE_BIT) != 0;
            auto [header_data, payload] = split(pn_offset_ + number->len());
            return Packet{ShortHeader{h.spin, key_phase, h.dst_cid, *number}, std::move(header_data),
                          std::move(payload)};
          },
          [&](SealedRetry& h) -> std::expected<Packet, PacketDecodeError> {
            auto [header_data, payload] = split(pn_offset_);
            return Packet{RetryHeader{h.dst_cid, h.src_cid, h.version}, std::move(header_data), std::move(payload)};
          },
          [&](SealedVersionNegotiate& h) -> std::expected<Packet, PacketDecodeError> {
            auto [header_data, payload] = split(pn_offset_);
            return Packet{VersionNegotiateHeader{h.random, h.dst_cid, h.src_cid}, std::move(header_data),
                          std::move(payload)};
          },
      },
      plain_);
}

}  // namespace veltra_proto::packet
