#pragma once
// IPv4 and IPv6 addresses, networks (an address with a prefix length) and socket addresses,
// with their text forms: dotted quads, RFC 5952 IPv6 text, "address/prefix" and
// "address:port" ("[v6]:port"). An IPv4 address and its IPv4-mapped IPv6 form are different
// values.

#include <array>
#include <cassert>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform::net {

// Addresses of both families as one unsigned number (an IPv4 address widened to 128 bits).
__extension__ typedef unsigned __int128 AddressValue;

enum class IpFamily : std::uint8_t { V4, V6 };  // IPv4 orders before IPv6

using V4Octets = std::array<std::uint8_t, 4>;
using V6Octets = std::array<std::uint8_t, 16>;

class IpAddr {
 public:
  using V4Octets = net::V4Octets;
  using V6Octets = net::V6Octets;

  constexpr IpAddr() = default;  // 0.0.0.0
  static constexpr IpAddr v4(std::uint32_t bits) {
    return v4(static_cast<std::uint8_t>(bits >> 24), static_cast<std::uint8_t>(bits >> 16),
              static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits));
  }
  static constexpr IpAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    IpAddr out;
    out.octets_[0] = a;
    out.octets_[1] = b;
    out.octets_[2] = c;
    out.octets_[3] = d;
    return out;
  }
  static constexpr IpAddr v4(const V4Octets& octets) { return v4(octets[0], octets[1], octets[2], octets[3]); }
  static constexpr IpAddr v6(const V6Octets& octets) {
    IpAddr out;
    out.family_ = IpFamily::V6;
    out.octets_ = octets;
    return out;
  }
  // Eight 16-bit groups, most significant first.
  static constexpr IpAddr v6_groups(const std::array<std::uint16_t, 8>& groups) {
    IpAddr out;
    out.family_ = IpFamily::V6;
    for (std::size_t i = 0; i < 8; ++i) {
      out.octets_[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
      out.octets_[2 * i + 1] = static_cast<std::uint8_t>(groups[i]);
    }
    return out;
  }
  // The value must fit the family (32 bits for IPv4).
  static constexpr IpAddr from_value(IpFamily family, AddressValue value) {
    if (family == IpFamily::V4) return v4(static_cast<std::uint32_t>(value));
    V6Octets octets{};
    for (std::size_t i = 16; i-- > 0;) {
      octets[i] = static_cast<std::uint8_t>(value);
      value >>= 8;
    }
    return v6(octets);
  }

  constexpr IpFamily family() const { return family_; }
  constexpr bool is_v4() const { return family_ == IpFamily::V4; }
  constexpr bool is_v6() const { return family_ == IpFamily::V6; }
  constexpr unsigned bit_width() const { return is_v4() ? 32 : 128; }
  // Read as 32- or 64-bit big-endian words, which compilers turn into byte-swapped loads:
  // every Home packet asks for the value of its addresses.
  constexpr AddressValue value() const {
    if (is_v4()) return big_endian_word<std::uint32_t>(0);
    return (AddressValue{big_endian_word<std::uint64_t>(0)} << 64) | big_endian_word<std::uint64_t>(8);
  }
  constexpr std::uint32_t v4_bits() const { return static_cast<std::uint32_t>(value()); }
  // The octets in network order; v4_octets of an IPv6 address and v6_octets of an IPv4
  // address are usage errors.
  constexpr V4Octets v4_octets() const {
    assert(is_v4());
    return {octets_[0], octets_[1], octets_[2], octets_[3]};
  }
  constexpr V6Octets v6_octets() const {
    assert(is_v6());
    return octets_;
  }
  // The 4 or 16 octets of the address in network order.
  constexpr std::span<const std::uint8_t> bytes() const { return std::span(octets_).first(byte_count()); }
  constexpr bool is_unspecified() const {
    for (std::uint8_t octet : octets_)
      if (octet != 0) return false;
    return true;
  }

  friend constexpr auto operator<=>(const IpAddr&, const IpAddr&) = default;
  friend constexpr bool operator==(const IpAddr&, const IpAddr&) = default;

 private:
  constexpr std::size_t byte_count() const { return is_v4() ? 4 : 16; }
  template <typename Word>
  constexpr Word big_endian_word(std::size_t at) const {
    Word out = 0;
    for (std::size_t i = 0; i < sizeof(Word); ++i) out = static_cast<Word>((out << 8) | octets_[at + i]);
    return out;
  }

  // Family first: the defaulted order is the family's, then the numeric one (the octets are
  // big-endian, and an IPv4 address leaves the last twelve at zero).
  IpFamily family_ = IpFamily::V4;
  V6Octets octets_{};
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

// Strict parsers: no surrounding space, no leading zeros in IPv4 octets, no zone, no NUL.
// A text with a ':' is read as IPv6, any other as IPv4.
std::optional<IpAddr> parse_ip(std::string_view text);
// "address/prefix" with a decimal prefix (at most three digits) inside the family's range.
std::optional<IpNet> parse_net(std::string_view text);
// "a.b.c.d:port" or "[v6]:port", the port of one to five decimal digits up to 65535.
std::optional<SocketAddr> parse_socket_addr(std::string_view text);
// The same, but the port may carry any number of leading zeros ("1.2.3.4:000443"): the
// form relay addresses and command lines have always been read in.
std::optional<SocketAddr> parse_socket_addr_padded_port(std::string_view text);

// Dotted quad; RFC 5952 for IPv6 (lower case, the longest run of two or more zero groups as
// "::", the first on a tie), with IPv4-mapped addresses as ::ffff:a.b.c.d.
std::string to_string(IpAddr address);
std::string to_string(const IpNet& network);
// "192.0.2.1:443", "[2001:db8::1]:443".
std::string to_string(const SocketAddr& address);

}  // namespace platform::net

// Unkeyed: for tables whose keys this side chooses (configured lists). A table keyed by
// addresses a peer picks hashes them with a key of its own (platform/seeded_hash.hpp).
template <>
struct std::hash<platform::net::IpAddr> {
  std::size_t operator()(const platform::net::IpAddr& address) const noexcept;
};
