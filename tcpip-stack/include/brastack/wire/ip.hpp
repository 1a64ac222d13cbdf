#pragma once
// IP addresses, prefixes, endpoints and protocol numbers of the stack.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace brastack::wire::ip {

enum class Version : std::uint8_t { Ipv4 = 4, Ipv6 = 6 };

// An IP protocol or IPv6 next-header number; every number converts back exactly.
class Protocol {
 public:
  static constexpr std::uint8_t HOP_BY_HOP = 0, ICMP = 1, IGMP = 2, TCP = 6, UDP = 17, IPV6_ROUTE = 43,
                                IPV6_FRAG = 44, IPSEC_ESP = 50, IPSEC_AH = 51, ICMPV6 = 58, IPV6_NO_NXT = 59,
                                IPV6_OPTS = 60;

  constexpr Protocol() noexcept = default;
  constexpr explicit Protocol(std::uint8_t number) noexcept : number_(number) {}
  constexpr std::uint8_t number() const noexcept { return number_; }
  bool is_unknown() const noexcept;
  friend constexpr bool operator==(Protocol, Protocol) noexcept = default;

 private:
  std::uint8_t number_ = 0;
};

inline constexpr Protocol PROTOCOL_TCP{Protocol::TCP};
inline constexpr Protocol PROTOCOL_UDP{Protocol::UDP};
inline constexpr Protocol PROTOCOL_ICMP{Protocol::ICMP};
inline constexpr Protocol PROTOCOL_ICMPV6{Protocol::ICMPV6};

// The value's name: "Tcp", "HopByHop", ..., or "Unknown(47)".
std::string debug_string(Protocol protocol);

struct Ipv4Address {
  std::array<std::uint8_t, 4> octets{};

  static constexpr Ipv4Address of(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) noexcept {
    return Ipv4Address{{a, b, c, d}};
  }
  static Ipv4Address from_bytes(std::span<const std::uint8_t> bytes) noexcept;  // exactly 4
  std::uint32_t to_u32() const noexcept {
    return (std::uint32_t{octets[0]} << 24) | (std::uint32_t{octets[1]} << 16) |
           (std::uint32_t{octets[2]} << 8) | octets[3];
  }
  static Ipv4Address from_u32(std::uint32_t value) noexcept {
    return of(static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
              static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value));
  }
  bool is_unspecified() const noexcept { return to_u32() == 0; }
  bool is_broadcast() const noexcept { return to_u32() == 0xffffffffu; }
  bool is_multicast() const noexcept { return (octets[0] & 0xf0) == 0xe0; }
  // Not 0.0.0.0, not 255.255.255.255, not in 224.0.0.0/4.
  bool is_unicast() const noexcept { return !is_unspecified() && !is_broadcast() && !is_multicast(); }
  std::string to_string() const;
  friend constexpr auto operator<=>(const Ipv4Address&, const Ipv4Address&) noexcept = default;
};

inline constexpr Ipv4Address IPV4_UNSPECIFIED{};
inline constexpr Ipv4Address IPV4_BROADCAST{{255, 255, 255, 255}};
inline constexpr Ipv4Address IPV4_MULTICAST_ALL_SYSTEMS{{224, 0, 0, 1}};

struct Ipv6Address {
  std::array<std::uint8_t, 16> octets{};

  static Ipv6Address from_bytes(std::span<const std::uint8_t> bytes) noexcept;  // exactly 16
  // From eight 16-bit groups.
  static Ipv6Address of(std::uint16_t a, std::uint16_t b, std::uint16_t c, std::uint16_t d, std::uint16_t e,
                        std::uint16_t f, std::uint16_t g, std::uint16_t h) noexcept;
  bool is_unspecified() const noexcept;
  bool is_loopback() const noexcept;
  bool is_multicast() const noexcept { return octets[0] == 0xff; }
  // fe80::/64
  bool is_link_local() const noexcept;
  // Not ::, not in ff00::/8.
  bool is_unicast() const noexcept { return !is_unspecified() && !is_multicast(); }
  std::string to_string() const;
  friend constexpr auto operator<=>(const Ipv6Address&, const Ipv6Address&) noexcept = default;
};

inline constexpr Ipv6Address IPV6_UNSPECIFIED{};
inline constexpr Ipv6Address IPV6_LOOPBACK{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
inline constexpr Ipv6Address IPV6_LINK_LOCAL_ALL_NODES{
    {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};

class Address {
 public:
  constexpr Address() noexcept = default;                               // 0.0.0.0
  constexpr Address(Ipv4Address address) noexcept : value_(address) {}  // NOLINT: implicit widening
  constexpr Address(Ipv6Address address) noexcept : value_(address) {}  // NOLINT
  // Exactly 4 or 16 bytes; any other length is a usage error.
  static Address from_bytes(std::span<const std::uint8_t> bytes) noexcept;

  Version version() const noexcept { return value_.index() == 0 ? Version::Ipv4 : Version::Ipv6; }
  bool is_ipv4() const noexcept { return value_.index() == 0; }
  bool is_ipv6() const noexcept { return value_.index() == 1; }
  const Ipv4Address& ipv4() const noexcept { return std::get<0>(value_); }
  const Ipv6Address& ipv6() const noexcept { return std::get<1>(value_); }
  std::span<const std::uint8_t> bytes() const noexcept;

  bool is_unspecified() const noexcept;
  bool is_multicast() const noexcept;
  bool is_broadcast() const noexcept { return is_ipv4() && ipv4().is_broadcast(); }
  bool is_unicast() const noexcept;

  // Dotted or colon text.
  std::string to_string() const;
  // "Ipv4(10.0.0.1)" or "Ipv6(::1)".
  std::string debug_string() const;

  friend constexpr auto operator<=>(const Address&, const Address&) noexcept = default;
  friend constexpr bool operator==(const Address&, const Address&) noexcept = default;

 private:
  std::variant<Ipv4Address, Ipv6Address> value_;
};

// Hashing for tables keyed by addresses that peers choose: keyed SipHash per table.
class AddressHash {
 public:
  AddressHash() noexcept;
  std::size_t operator()(const Address& address) const noexcept;

 private:
  std::array<std::uint64_t, 2> key_;
};

class Cidr {
 public:
  // The prefix must be at most 32 (IPv4) or 128 (IPv6); a larger one is a usage error.
  Cidr(Address address, std::uint8_t prefix_len) noexcept;

  const Address& address() const noexcept { return address_; }
  std::uint8_t prefix_len() const noexcept { return prefix_len_; }
  // Same family, equal in the first prefix_len bits.
  bool contains_addr(const Address& address) const noexcept;
  // The network's broadcast address (IPv4 with a prefix up to 30 only).
  std::optional<Ipv4Address> broadcast() const noexcept;
  std::string to_string() const;
  // "Ipv4(10.0.0.1/24)"
  std::string debug_string() const;
  friend bool operator==(const Cidr&, const Cidr&) noexcept = default;

 private:
  Address address_;
  std::uint8_t prefix_len_;
};

struct Endpoint {
  Address address;
  std::uint16_t port = 0;
  // address:port, without brackets.
  std::string to_string() const;
  friend bool operator==(const Endpoint&, const Endpoint&) noexcept = default;
};

struct ListenEndpoint {
  std::optional<Address> address;
  std::uint16_t port = 0;
  // The port alone when there is no address.
  std::string to_string() const;
  friend bool operator==(const ListenEndpoint&, const ListenEndpoint&) noexcept = default;
};

}  // namespace brastack::wire::ip
