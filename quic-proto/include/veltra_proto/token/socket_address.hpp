#pragma once
// IP addresses and UDP socket addresses as plain values, for the I/O-free core.

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <variant>

namespace veltra_proto {

struct IpAddress {
  using V4 = std::array<std::uint8_t, 4>;
  using V6 = std::array<std::uint8_t, 16>;

  std::variant<V4, V6> octets;  // network order

  static IpAddress v4(V4 octets) { return {octets}; }
  static IpAddress v6(V6 octets) { return {octets}; }
  bool is_v4() const { return std::holds_alternative<V4>(octets); }

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// "192.0.2.1:443", "[2001:db8::1]:443".
std::string to_string(const IpAddress& ip);
std::string to_string(const SocketAddress& address);

}  // namespace veltra_proto
