/*
 * Parses and writes the IPv6 fixed header, and parses extension headers and hop-by-hop options. An
 * extension header's Repr exposes its content as a byte view, which is the form the hop-by-hop
 * parser takes and splits into typed options. Malformed input is returned as an error, while an
 * emit that cannot fit goes to usage_error.
 */
#include "brastack/wire/ipv6.hpp"

#include <algorithm>

#include "brastack/usage.hpp"
#include "platform/log.hpp"

namespace brastack::wire::ipv6 {

Result<Packet> Packet::new_checked(ByteView buffer) {
  if (buffer.size() < HEADER_LEN) return malformed();
  const Packet packet(buffer);
  // The buffer may be longer than header plus payload, but not shorter.
  if (HEADER_LEN + packet.payload_len() > buffer.size()) return malformed();
  return packet;
}

Result<Repr> Repr::parse(const Packet& packet) {
  if (packet.version() != 6) return malformed();
  return Repr{packet.src_addr(), packet.dst_addr(), packet.next_header(), packet.payload_len(),
              packet.hop_limit()};
}

void Repr::emit(MutableByteView buffer) const {
  if (buffer.size() < HEADER_LEN || payload_len > 0xffff) usage_error("IPv6 header does not fit its buffer");
  // Version 6 in the upper four bits; the traffic class and flow label are left at zero.
  buffer[0] = 0x60;
  buffer[1] = 0;
  buffer[2] = 0;
  buffer[3] = 0;
  write_u16(buffer, 4, static_cast<std::uint16_t>(payload_len));
  buffer[6] = next_header.number();
  buffer[7] = hop_limit;
  std::copy(src_addr.octets.begin(), src_addr.octets.end(), buffer.begin() + 8);
  std::copy(dst_addr.octets.begin(), dst_addr.octets.end(), buffer.begin() + 24);
}

}  // namespace brastack::wire::ipv6

namespace brastack::wire::ipv6ext_header {

Result<Repr> Repr::parse(ByteView bytes) {
  if (bytes.size() < 8) return malformed();
  const std::uint8_t length = bytes[1];
  // The length byte counts units of 8 bytes beyond the first 8. With length 1 the header takes 16
  // bytes, and the view below covers the 14 after the next-header and length bytes.
  if (bytes.size() < 8 * (std::size_t{length} + 1)) return malformed();
  return Repr{ip::Protocol(bytes[0]), length, bytes.subspan(2, 6 + 8 * std::size_t{length})};
}

}  // namespace brastack::wire::ipv6ext_header

namespace brastack::wire::ipv6option {

std::string to_string(Type type) {
  switch (type.raw()) {
    case Type::PAD1: return "Pad1";
    case Type::PADN: return "PadN";
    case Type::ROUTER_ALERT: return "RouterAlert";
    // The hop-by-hop parser has no typed form for this one and yields it as Unknown, so the name
    // appears through the Unknown branch of to_string(const Repr&).
    case Type::RPL: return "RPL";
    default: return std::to_string(type.raw());
  }
}

std::string router_alert_name(std::uint16_t value) {
  switch (value) {
    case 0: return "MulticastListenerDiscovery";
    case 1: return "Rsvp";
    case 2: return "ActiveNetworks";
    default: return std::to_string(value);
  }
}

Type type_of(const Repr& option) noexcept {
  if (std::holds_alternative<Pad1>(option)) return Type(Type::PAD1);
  if (std::holds_alternative<PadN>(option)) return Type(Type::PADN);
  if (std::holds_alternative<RouterAlert>(option)) return Type(Type::ROUTER_ALERT);
  // Unknown carries its own type number. A new alternative needs a branch above, since std::get
  // throws on a mismatch and this function is noexcept.
  return std::get<Unknown>(option).type;
}

std::string to_string(const Repr& option) {
  if (std::holds_alternative<Pad1>(option)) return "IPv6 Option Pad1";
  if (const auto* pad = std::get_if<PadN>(&option))
    return "IPv6 Option PadN length=" + std::to_string(pad->length);
  if (const auto* alert = std::get_if<RouterAlert>(&option)) {
    return "IPv6 Option RouterAlert value=" + router_alert_name(alert->value);
  }
  const auto& unknown = std::get<Unknown>(option);
  return "IPv6 Option " + to_string(unknown.type) + " length=" + std::to_string(unknown.length);
}

}  // namespace brastack::wire::ipv6option

namespace brastack::wire::ipv6hbh {

// Walks the options from front to back, with at always on the next type byte. Empty data is
// malformed, and so is any option that runs past the end.
Result<Repr> Repr::parse(ByteView data) {
  using namespace ipv6option;
  if (data.empty()) return malformed();
  Repr repr;
  std::size_t at = 0;
  while (at < data.size()) {
    const std::uint8_t type = data[at];
    ipv6option::Repr option;
    // Pad1 is a lone byte with no length, so it must be handled before the length is read.
    if (type == Type::PAD1) {
      option = Pad1{};
      at += 1;
    } else {
      if (data.size() - at < 2) return malformed();
      const std::uint8_t length = data[at + 1];
      // The length excludes the type and length bytes. The check above guarantees that the
      // subtraction cannot wrap.
      if (data.size() - at - 2 < length) return malformed();
      const ByteView value = data.subspan(at + 2, length);
      if (type == Type::PADN) {
        option = PadN{length};
      } else if (type == Type::ROUTER_ALERT) {
        if (length != 2) return malformed();
        option = RouterAlert{read_u16(value, 0)};
      } else {
        option = Unknown{Type(type), length, value};
      }
      at += 2 + std::size_t{length};
    }
    // A full list is not an error: the option just parsed is logged and dropped, the bytes after
    // it stay unexamined, and the options collected so far are returned.
    if (repr.count == MAX_OPTIONS) {
      VLOG_TRACE("brastack::wire::ipv6hbh", "error when parsing hop-by-hop options: " + to_string(option));
      break;
    }
    repr.options[repr.count++] = option;
  }
  return repr;
}

}  // namespace brastack::wire::ipv6hbh
