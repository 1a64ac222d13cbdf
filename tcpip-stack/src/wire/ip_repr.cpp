/*
 * Wraps an IPv4 or IPv6 header description in one type, so callers can build, read and emit a
 * header without knowing its version. Each method checks the held version and forwards to it.
 */
#include "brastack/wire/ip_repr.hpp"

#include "brastack/usage.hpp"

namespace brastack::wire::ip {

Repr Repr::make(const Address& source, const Address& destination, Protocol protocol, std::size_t payload_len,
                std::uint8_t hop_limit) {
  // Both ends must be of the same family, since one header cannot carry a mix; any mixed pair
  // falls through to usage_error.
  if (source.is_ipv4() && destination.is_ipv4()) {
    return ipv4::Repr{source.ipv4(), destination.ipv4(), protocol, payload_len, hop_limit};
  }
  if (source.is_ipv6() && destination.is_ipv6()) {
    return ipv6::Repr{source.ipv6(), destination.ipv6(), protocol, payload_len, hop_limit};
  }
  usage_error("IP version mismatch: src=" + source.to_string() + " dst=" + destination.to_string());
}

Address Repr::src_addr() const noexcept {
  return is_ipv4() ? Address(ipv4().src_addr) : Address(ipv6().src_addr);
}
Address Repr::dst_addr() const noexcept {
  return is_ipv4() ? Address(ipv4().dst_addr) : Address(ipv6().dst_addr);
}
Protocol Repr::next_header() const noexcept {
  return is_ipv4() ? ipv4().next_header : ipv6().next_header;
}
std::size_t Repr::payload_len() const noexcept {
  return is_ipv4() ? ipv4().payload_len : ipv6().payload_len;
}
std::uint8_t Repr::hop_limit() const noexcept {
  return is_ipv4() ? ipv4().hop_limit : ipv6().hop_limit;
}

// Alternative 0 is IPv4 and 1 is IPv6. Only the length changes, and it is range-checked later, in
// emit.
void Repr::set_payload_len(std::size_t length) noexcept {
  if (is_ipv4()) {
    std::get<0>(value_).payload_len = length;
  } else {
    std::get<1>(value_).payload_len = length;
  }
}

void Repr::emit(MutableByteView buffer, const ChecksumCapabilities& checksums) const {
  if (is_ipv4()) {
    ipv4().emit(buffer, checksums);
  } else {
    // The IPv6 header has no checksum field, so the checksum settings are not passed on.
    ipv6().emit(buffer);
  }
}

}  // namespace brastack::wire::ip
