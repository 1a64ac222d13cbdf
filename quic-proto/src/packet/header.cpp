#include "overloaded.hpp"
#include "veltra_proto/packet/header.hpp"

#include <cassert>

namespace veltra_proto::packet {
namespace {

void put_cid(std::vector<std::uint8_t>& out, const ConnectionId& id) {
  put_u8(out, static_cast<std::uint8_t>(id.size()));
  put_bytes(out, id.view());
}

}  // namespace

std::string_view debug_name(SpaceId space) {
  switch (space) {
    case SpaceId::Initial: return "Initial";
    case SpaceId::Handshake: return "Handshake";
    case SpaceId::Data: return "Data";
  }
  return "Data";
}

std::ostream& operator<<(std::ostream& out, SpaceId space) { return out << debug_name(space); }

HeaderEncoding Header::encode(std::vector<std::uint8_t>& out) const {
  HeaderEncoding encoding;
  encoding.start = out.size();
  std::visit(
      Overloaded{
          [&](const InitialHeader& h) {
            put_u8(out, 0xc0 | h.number.tag());
            put_u32(out, h.version);
            put_cid(out, h.dst_cid);
            put_cid(out, h.src_cid);
            put_var(out, h.token.size());
            put_bytes(out, h.token);
            put_u16(out, 0);
            h.number.encode(out);
            encoding.pn = HeaderEncoding::PacketNumberPart{h.number.len(), true};
          },
          [&](const LongHeader& h) {
            std::uint8_t type = h.ty == LongHeaderType::ZeroRtt ? 0xd0 : 0xe0;
            put_u8(out, type | h.number.tag());
            put_u32(out, h.version);
            put_cid(out, h.dst_cid);
            put_cid(out, h.src_cid);
            put_u16(out, 0);
            h.number.encode(out);
            encoding.pn = HeaderEncoding::PacketNumberPart{h.number.len(), true};
          },
          [&](const RetryHeader& h) {
            put_u8(out, 0xf0);
            put_u32(out, h.version);
            put_cid(out, h.dst_cid);
            put_cid(out, h.src_cid);
          },
          [&](const ShortHeader& h) {
            put_u8(out, FIXED_BIT | (h.key_phase ? KEY_PHASE_BIT : 0) | (h.spin ? SPIN_BIT : 0) | h.number.tag());
            put_bytes(out, h.dst_cid.view());
            h.number.encode(out);
            encoding.pn = HeaderEncoding::PacketNumberPart{h.number.len(), false};
          },
          [&](const VersionNegotiateHeader& h) {
            put_u8(out, LONG_HEADER_FORM | (h.random & 0x7f));
            put_u32(out, 0);
            put_cid(out, h.dst_cid);
            put_cid(out, h.src_cid);
          },
      },
      static_cast<const HeaderVariant&>(*this));
  encoding.header_len = out.size() - encoding.start;
  return encoding;
}

bool Header::is_protected() const {
  return !std::holds_alternative<RetryHeader>(*this) && !std::holds_alternative<VersionNegotiateHeader>(*this);
}

SpaceId Header::space() const {
  if (const auto* h = get_if<LongHeader>()) {
    return h->ty == LongHeaderType::Handshake ? SpaceId::Handshake : SpaceId::Data;
  }
  if (is_short()) return SpaceId::Data;
  return SpaceId::Initial;
}

bool Header::key_phase() const {
  const auto* h = get_if<ShortHeader>();
  return h != nullptr && h->key_phase;
}

bool Header::is_0rtt() const {
  const auto* h = get_if<LongHeader>();
  return h != nullptr && h->ty == LongHeaderType::ZeroRtt;
}

const ConnectionId& Header::dst_cid() const {
  return std::visit([](const auto& h) -> const ConnectionId& { return h.dst_cid; },
                    static_cast<const HeaderVariant&>(*this));
}

std::optional<PacketNumber> Header::number() const {
  return std::visit(Overloaded{[](const RetryHeader&) -> std::optional<PacketNumber> { return std::nullopt; },
                               [](const VersionNegotiateHeader&) -> std::optional<PacketNumber> {
                                 return std::nullopt;
                               },
                               [](const auto& h) -> std::optional<PacketNumber> { return h.number; }},
                    static_cast<const HeaderVariant&>(*this));
}

void set_payload_length(platform::MutableByteView packet, const HeaderEncoding& encoding) {
  assert(encoding.pn && encoding.pn->has_length_field);
  std::size_t pn_pos = encoding.start + encoding.header_len - encoding.pn->len;
  std::size_t len = packet.size() - pn_pos;
  assert(len < 16384);
  packet[pn_pos - 2] = static_cast<std::uint8_t>(0x40 | (len >> 8));
  packet[pn_pos - 1] = static_cast<std::uint8_t>(len);
}

}  // namespace veltra_proto::packet
