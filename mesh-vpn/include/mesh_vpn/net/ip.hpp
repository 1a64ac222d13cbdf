#pragma once
// IPv4 and IPv6 addresses, networks (an address with a prefix length) and socket addresses,
// with the usual text forms: dotted quads, RFC 5952 IPv6 text, "address/prefix" and
// "address:port" ("[v6]:port").

#include <array>
#include <cassert>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mesh_vpn::net {

// Addresses of both families as one unsigned number (an IPv4 address widened to 128 bits).
__extension__ typedef unsigned __int128 AddressValue;

enum class IpFamily : std::uint8_t { V4, V6 };  // IPv4 orders before IPv6

class IpAddr {
 public:
  constexpr IpAddr() = default;  // 0.0.0.0
  static constexpr IpAddr v4(std::uint32_t bits) {
    IpAddr out;
    out.family_ = IpFamily::V4;
    out.value_ = bits;
    return out;
  }
  static constexpr IpAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return v4((std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d);
  }
  static constexpr IpAddr v4(const std::array<std::uint8_t, 4>& octets) {
    return v4(octets[0], octets[1], octets[2], octets[3]);
  }
  static constexpr IpAddr v6(const std::array<std::uint8_t, 16>& octets) {
    IpAddr out;
    out.family_ = IpFamily::V6;
    for (std::uint8_t byte : octets) out.value_ = (out.value_ << 8) | byte;
    return out;
  }
  // Eight 16-bit groups, most significant first.
  static constexpr IpAddr v6_groups(const std::array<std::uint16_t, 8>& groups) {
    IpAddr out;
    out.family_ = IpFamily::V6;
    for (std::uint16_t group : groups) out.value_ = (out.value_ << 16) | group;
    return out;
  }
  // The value must fit the family (32 bits for IPv4).
  static constexpr IpAddr from_value(IpFamily family, AddressValue value) {
    IpAddr out;
    out.family_ = family;
    out.value_ = value;
    return out;
  }

  constexpr IpFamily family() const { return family_; }
  constexpr bool is_v4() const { return family_ == IpFamily::V4; }
  constexpr bool is_v6() const { return family_ == IpFamily::V6; }
  constexpr AddressValue value() const { return value_; }
  constexpr std::uint32_t v4_bits() const { return static_cast<std::uint32_t>(value_); }
  constexpr unsigned bit_width() const { return is_v4() ? 32 : 128; }
  std::array<std::uint8_t, 4> v4_octets() const;
  std::array<std::uint8_t, 16> v6_octets() const;

  friend constexpr auto operator<=>(const IpAddr&, const IpAddr&) = default;
  friend constexpr bool operator==(const IpAddr&, const IpAddr&) = default;

 private:
  IpFamily family_ = IpFamily::V4;
  AddressValue value_ = 0;
};

// An address with a prefix length (IPv4 0 to 32, IPv6 0 to 128). The address may carry host
// bits; `trunc` clears them.
class IpNet {
 public:
  constexpr IpNet() = default;  // 0.0.0.0/0
  // The prefix must fit the family; outside input goes through `make`.
  constexpr IpNet(IpAddr address, std::uint8_t prefix) : address_(address), prefix_(prefix) {
    assert(prefix <= address.bit_width());
  }
  static std::optional<IpNet> make(IpAddr address, unsigned prefix) {
    if (prefix > address.bit_width()) return std::nullopt;
    return IpNet(address, static_cast<std::uint8_t>(prefix));
  }

  constexpr IpAddr address() const { return address_; }
  constexpr std::uint8_t prefix() const { return prefix_; }
  constexpr IpFamily family() const { return address_.family(); }
  // The mask of the host bits.
  constexpr AddressValue host_mask() const {
    const unsigned host_bits = address_.bit_width() - prefix_;
    return host_bits == 0 ? AddressValue{0} : (host_bits >= 128 ? ~AddressValue{0} : (AddressValue{1} << host_bits) - 1);
  }
  constexpr IpAddr first() const { return IpAddr::from_value(family(), address_.value() & ~host_mask() & full_mask()); }
  constexpr IpAddr last() const { return IpAddr::from_value(family(), address_.value() | host_mask()); }
  // The same network with its host bits cleared.
  constexpr IpNet trunc() const { return IpNet(first(), prefix_); }
  constexpr bool is_canonical() const { return (address_.value() & host_mask()) == 0; }
  constexpr bool contains(IpAddr address) const {
    return address.family() == family() && address.value() >= first().value() && address.value() <= last().value();
  }
  // The number of addresses, saturating at the largest 128-bit value (::/0 has one more).
  constexpr AddressValue address_count() const {
    return host_mask() == ~AddressValue{0} ? host_mask() : host_mask() + 1;
  }

  friend constexpr auto operator<=>(const IpNet&, const IpNet&) = default;
  friend constexpr bool operator==(const IpNet&, const IpNet&) = default;

 private:
  constexpr AddressValue full_mask() const {
    return address_.is_v4() ? AddressValue{0xFFFF'FFFFu} : ~AddressValue{0};
  }

  IpAddr address_;
  std::uint8_t prefix_ = 0;
};

struct SocketAddr {
  IpAddr ip;
  std::uint16_t port = 0;
  friend constexpr auto operator<=>(const SocketAddr&, const SocketAddr&) = default;
  friend constexpr bool operator==(const SocketAddr&, const SocketAddr&) = default;
};

// Strict parsers: no surrounding space, no leading zeros in IPv4 octets, no zone.
std::optional<IpAddr> parse_ip(std::string_view text);
// "address/prefix" with a decimal prefix inside the family's range.
std::optional<IpNet> parse_net(std::string_view text);
// "a.b.c.d:port" or "[v6]:port".
std::optional<SocketAddr> parse_socket_addr(std::string_view text);

// Dotted quad; RFC 5952 for IPv6, with IPv4-mapped addresses as ::ffff:a.b.c.d.
std::string to_string(IpAddr address);
std::string to_string(const IpNet& network);
std::string to_string(const SocketAddr& address);

}  // namespace mesh_vpn::net
