/*
 * Provides the address, prefix and endpoint values that the IPv4 and IPv6 code share. An Address
 * holds one of the two families, and most of its methods forward to the one it holds. Its bytes()
 * view hides the family, and hashing and prefix matching are built on that view. Sizes and prefix
 * lengths are checked when a value is built, and a failed check goes to usage_error, which the
 * code relies on not to return. The text functions build on each other, from addresses up to
 * prefixes and endpoints.
 */
#include "brastack/wire/ip.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "brastack/usage.hpp"
#include "platform/random.hpp"
#include "platform/seeded_hash.hpp"

namespace brastack::wire::ip {

// The numbers listed here are the same ones that debug_string names, so a protocol added to one
// switch belongs in the other too.
bool Protocol::is_unknown() const noexcept {
  switch (number_) {
    case HOP_BY_HOP:
    case ICMP:
    case IGMP:
    case TCP:
    case UDP:
    case IPV6_ROUTE:
    case IPV6_FRAG:
    case IPSEC_ESP:
    case IPSEC_AH:
    case ICMPV6:
    case IPV6_NO_NXT:
    case IPV6_OPTS: return false;
    default: return true;
  }
}

std::string debug_string(Protocol protocol) {
  switch (protocol.number()) {
    case Protocol::HOP_BY_HOP: return "HopByHop";
    case Protocol::ICMP: return "Icmp";
    case Protocol::IGMP: return "Igmp";
    case Protocol::TCP: return "Tcp";
    case Protocol::UDP: return "Udp";
    case Protocol::IPV6_ROUTE: return "Ipv6Route";
    case Protocol::IPV6_FRAG: return "Ipv6Frag";
    case Protocol::IPSEC_ESP: return "IpSecEsp";
    case Protocol::IPSEC_AH: return "IpSecAh";
    case Protocol::ICMPV6: return "Icmpv6";
    case Protocol::IPV6_NO_NXT: return "Ipv6NoNxt";
    case Protocol::IPV6_OPTS: return "Ipv6Opts";
    default: return "Unknown(" + std::to_string(protocol.number()) + ")";
  }
}

Ipv4Address Ipv4Address::from_bytes(std::span<const std::uint8_t> bytes) noexcept {
  // The copy below is bounded only by the input, so a longer span would run past the four octets.
  if (bytes.size() != 4) usage_error("an IPv4 address is built from exactly 4 bytes");
  Ipv4Address address;
  std::copy(bytes.begin(), bytes.end(), address.octets.begin());
  return address;
}

std::string Ipv4Address::to_string() const {
  return std::to_string(octets[0]) + "." + std::to_string(octets[1]) + "." + std::to_string(octets[2]) + "." +
         std::to_string(octets[3]);
}

Ipv6Address Ipv6Address::from_bytes(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.size() != 16) usage_error("an IPv6 address is built from exactly 16 bytes");
  Ipv6Address address;
  std::copy(bytes.begin(), bytes.end(), address.octets.begin());
  return address;
}

// Takes the eight groups in written order and stores each high byte first, so a = 0xfe80 becomes
// octets 0xfe, 0x80.
Ipv6Address Ipv6Address::of(std::uint16_t a, std::uint16_t b, std::uint16_t c, std::uint16_t d,
                            std::uint16_t e, std::uint16_t f, std::uint16_t g, std::uint16_t h) noexcept {
  const std::uint16_t groups[8] = {a, b, c, d, e, f, g, h};
  Ipv6Address address;
  for (int i = 0; i < 8; ++i) {
    address.octets[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
    address.octets[2 * i + 1] = static_cast<std::uint8_t>(groups[i]);
  }
  return address;
}

bool Ipv6Address::is_unspecified() const noexcept {
  return std::all_of(octets.begin(), octets.end(), [](std::uint8_t b) { return b == 0; });
}

bool Ipv6Address::is_loopback() const noexcept {
  return *this == IPV6_LOOPBACK;
}

// Matches fe80::/64: the first two octets are fixed and octets 2 to 7 must be zero. The last eight
// octets are free, so fe80::1 matches but fe80:0:0:1::1 does not.
bool Ipv6Address::is_link_local() const noexcept {
  return octets[0] == 0xfe && octets[1] == 0x80 &&
         std::all_of(octets.begin() + 2, octets.begin() + 8, [](std::uint8_t b) { return b == 0; });
}

std::string Ipv6Address::to_string() const {
  // inet_ntop writes the RFC 5952 form.
  char text[INET6_ADDRSTRLEN];
  // INET6_ADDRSTRLEN leaves room for the longest IPv6 text and its terminator; the "?" covers a
  // null return, which must not reach the std::string constructor.
  if (::inet_ntop(AF_INET6, octets.data(), text, sizeof text) == nullptr) return "?";
  return text;
}

// The length alone picks the family, so raw bytes need no version tag.
Address Address::from_bytes(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.size() == 4) return Ipv4Address::from_bytes(bytes);
  if (bytes.size() == 16) return Ipv6Address::from_bytes(bytes);
  usage_error("an IP address is built from exactly 4 or 16 bytes");
}

// The span owns nothing, so keep the address alive while using it. Its length is 4 or 16,
// depending on the family.
std::span<const std::uint8_t> Address::bytes() const noexcept {
  if (is_ipv4()) return ipv4().octets;
  return ipv6().octets;
}

bool Address::is_unspecified() const noexcept {
  return is_ipv4() ? ipv4().is_unspecified() : ipv6().is_unspecified();
}
bool Address::is_multicast() const noexcept {
  return is_ipv4() ? ipv4().is_multicast() : ipv6().is_multicast();
}
bool Address::is_unicast() const noexcept {
  return is_ipv4() ? ipv4().is_unicast() : ipv6().is_unicast();
}

std::string Address::to_string() const {
  return is_ipv4() ? ipv4().to_string() : ipv6().to_string();
}

std::string Address::debug_string() const {
  return (is_ipv4() ? "Ipv4(" : "Ipv6(") + to_string() + ")";
}

// Each newly constructed hasher draws its own random key, so hash values must not be stored or
// compared between separately built hashers.
AddressHash::AddressHash() noexcept : key_{platform::random_u64(), platform::random_u64()} {}

std::size_t AddressHash::operator()(const Address& address) const noexcept {
  // Room for one version byte and up to 16 address bytes. Only the used part is hashed: 5 bytes
  // for IPv4, 17 for IPv6.
  std::array<std::uint8_t, 17> input{};
  input[0] = static_cast<std::uint8_t>(address.version());
  const auto bytes = address.bytes();
  std::copy(bytes.begin(), bytes.end(), input.begin() + 1);
  return static_cast<std::size_t>(platform::siphash_1_3(key_, {input.data(), 1 + bytes.size()}));
}

Cidr::Cidr(Address address, std::uint8_t prefix_len) noexcept : address_(address), prefix_len_(prefix_len) {
  if (address.is_ipv4() && prefix_len > 32) usage_error("assertion failed: prefix_len <= 32");
  if (address.is_ipv6() && prefix_len > 128) usage_error("assertion failed: prefix_len <= 128");
}

// Compares only the first prefix_len_ bits, one byte at a time. A /20 takes 8, 8 and then 4 bits,
// and the last mask is 0xff00 >> 4 cut to a byte, which is 0xf0. A /0 never enters the loop and
// matches every address of its own family.
bool Cidr::contains_addr(const Address& address) const noexcept {
  // This must come first: the loop indexes both byte views with the same i, and an IPv4 view is
  // shorter than an IPv6 one.
  if (address.version() != address_.version()) return false;
  const auto mine = address_.bytes();
  const auto theirs = address.bytes();
  std::size_t bits = prefix_len_;
  for (std::size_t i = 0; bits > 0; ++i) {
    const std::size_t take = bits >= 8 ? 8 : bits;
    const auto mask = static_cast<std::uint8_t>(0xff00 >> take);
    if ((mine[i] & mask) != (theirs[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

std::optional<Ipv4Address> Cidr::broadcast() const noexcept {
  // IPv6 has no broadcast, and a /31 or /32 has no address to spare for one.
  if (!address_.is_ipv4() || prefix_len_ > 30) return std::nullopt;
  const std::uint32_t host_mask = prefix_len_ == 0 ? 0xffffffffu : (0xffffffffu >> prefix_len_);
  return Ipv4Address::from_u32(address_.ipv4().to_u32() | host_mask);
}

std::string Cidr::to_string() const {
  return address_.to_string() + "/" + std::to_string(prefix_len_);
}

std::string Cidr::debug_string() const {
  return (address_.is_ipv4() ? "Ipv4(" : "Ipv6(") + to_string() + ")";
}

std::string Endpoint::to_string() const {
  return address.to_string() + ":" + std::to_string(port);
}

std::string ListenEndpoint::to_string() const {
  // Without an address only the port is printed, with no leading colon.
  if (!address) return std::to_string(port);
  return address->to_string() + ":" + std::to_string(port);
}

}  // namespace brastack::wire::ip
