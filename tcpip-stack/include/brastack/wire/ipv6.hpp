#pragma once
// IPv6 fixed headers (RFC 8200), the generic extension header and the Hop-by-Hop Options
// header with its options.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "brastack/wire/bytes.hpp"
#include "brastack/wire/error.hpp"
#include "brastack/wire/ip.hpp"

namespace brastack::wire::ipv6 {

inline constexpr std::size_t HEADER_LEN = 40;

// At least 40 bytes and at least 40 plus the payload length.
class Packet {
 public:
  static Result<Packet> new_checked(ByteView buffer);

  std::uint8_t version() const noexcept { return buffer_[0] >> 4; }
  std::size_t payload_len() const noexcept { return read_u16(buffer_, 4); }
  ip::Protocol next_header() const noexcept { return ip::Protocol(buffer_[6]); }
  std::uint8_t hop_limit() const noexcept { return buffer_[7]; }
  ip::Ipv6Address src_addr() const noexcept { return ip::Ipv6Address::from_bytes(buffer_.subspan(8, 16)); }
  ip::Ipv6Address dst_addr() const noexcept { return ip::Ipv6Address::from_bytes(buffer_.subspan(24, 16)); }
  ByteView payload() const noexcept { return buffer_.subspan(HEADER_LEN, payload_len()); }
  ByteView header() const noexcept { return buffer_.first(HEADER_LEN); }

 private:
  explicit Packet(ByteView buffer) noexcept : buffer_(buffer) {}
  ByteView buffer_;
};

struct Repr {
  ip::Ipv6Address src_addr;
  ip::Ipv6Address dst_addr;
  ip::Protocol next_header;
  std::size_t payload_len = 0;
  std::uint8_t hop_limit = 64;

  // Version 6; traffic class and flow label are ignored.
  static Result<Repr> parse(const Packet& packet);
  static constexpr std::size_t buffer_len() noexcept { return HEADER_LEN; }
  void emit(MutableByteView buffer) const;

  friend bool operator==(const Repr&, const Repr&) noexcept = default;
};

}  // namespace brastack::wire::ipv6

namespace brastack::wire::ipv6ext_header {

// The generic extension header: next header, length in 8-octet units after the first 8,
// and the 6 + 8 x length bytes after those two fields.
struct Repr {
  ip::Protocol next_header;
  std::uint8_t length = 0;
  ByteView data;

  static Result<Repr> parse(ByteView bytes);
  // The whole header's size in bytes.
  std::size_t header_len() const noexcept { return 8 * (std::size_t{length} + 1); }
};

}  // namespace brastack::wire::ipv6ext_header

namespace brastack::wire::ipv6option {

class Type {
 public:
  static constexpr std::uint8_t PAD1 = 0, PADN = 1, ROUTER_ALERT = 5, RPL = 0x63;
  constexpr explicit Type(std::uint8_t raw = 0) noexcept : raw_(raw) {}
  constexpr std::uint8_t raw() const noexcept { return raw_; }
  friend constexpr bool operator==(Type, Type) noexcept = default;

 private:
  std::uint8_t raw_;
};

// "Pad1", "PadN", "RouterAlert", "RPL" or the number.
std::string to_string(Type type);

// A Router Alert's value (RFC 2711): "MulticastListenerDiscovery", "Rsvp",
// "ActiveNetworks" or the number.
std::string router_alert_name(std::uint16_t value);

struct Pad1 {};
struct PadN {
  std::uint8_t length = 0;
};
struct RouterAlert {
  std::uint16_t value = 0;
};
struct Unknown {
  Type type;
  std::uint8_t length = 0;
  ByteView data;
};

using Repr = std::variant<Pad1, PadN, RouterAlert, Unknown>;

Type type_of(const Repr& option) noexcept;
// "IPv6 Option " followed by the type and its length or value.
std::string to_string(const Repr& option);

}  // namespace brastack::wire::ipv6option

namespace brastack::wire::ipv6hbh {

inline constexpr std::size_t MAX_OPTIONS = 4;

// At most four options of a Hop-by-Hop header, padding included.
struct Repr {
  std::array<ipv6option::Repr, MAX_OPTIONS> options{};
  std::size_t count = 0;

  // Over an extension header's data, which must not be empty.
  static Result<Repr> parse(ByteView data);
};

}  // namespace brastack::wire::ipv6hbh
